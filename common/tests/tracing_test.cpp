#include "common/tracing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::tracing {
namespace {

struct Seen {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

class Recorder : public Subscriber {
 public:
  explicit Recorder(Level max = Level::Trace) : max_(max) {}
  Level max_level() const override { return max_; }
  void on_event(const Event& event) override {
    seen.push_back({event.level, std::string(event.target), std::string(event.message),
                    std::vector<Field>(event.fields.begin(), event.fields.end())});
  }
  std::vector<Seen> seen;

 private:
  Level max_;
};

TEST(Tracing, events_without_a_subscriber_are_dropped_and_cost_no_dispatch) {
  EXPECT_FALSE(enabled(Level::Error));
  emit(Level::Error, "corvane_local::jobs", "nobody hears this", {{"job_id", 1}});
}

TEST(Tracing, scoped_subscriber_receives_fields_with_their_kinds_and_is_removed_after) {
  auto recorder = std::make_shared<Recorder>();
  {
    ScopedSubscriber scope(recorder);
    emit(Level::Info, "corvane_local::jobs", "claimed read_tags job",
         {{"job_id", std::int64_t{7}}, {"job_type", "read_tags"}, {"ok", true},
          Field::debug("path", "\"/a b\"")});
  }
  emit(Level::Info, "corvane_local::jobs", "after scope");
  ASSERT_EQ(recorder->seen.size(), 1u);
  const Seen& seen = recorder->seen[0];
  EXPECT_EQ(seen.target, "corvane_local::jobs");
  EXPECT_EQ(seen.message, "claimed read_tags job");
  ASSERT_EQ(seen.fields.size(), 4u);
  EXPECT_EQ(seen.fields[0].value, "7");
  EXPECT_FALSE(seen.fields[0].is_text);
  EXPECT_TRUE(seen.fields[1].is_text);
  EXPECT_EQ(seen.fields[2].value, "true");
  EXPECT_FALSE(seen.fields[3].is_text);
  EXPECT_EQ(seen.fields[3].value, "\"/a b\"");
}

TEST(Tracing, levels_above_the_subscribers_maximum_are_not_dispatched) {
  auto recorder = std::make_shared<Recorder>(Level::Info);
  ScopedSubscriber scope(recorder);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Debug));
  emit(Level::Debug, "corvane_local::jobs", "completed job");
  emit(Level::Warn, "corvane_local::jobs", "job failed and will retry: x");
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].level, Level::Warn);
}

TEST(Tracing, the_global_default_is_set_once) {
  // Holds the empty slot this test found and puts it back at the end, so later tests of the
  // process still see no subscriber.
  ScopedSubscriber leave_as_found(nullptr);
  auto first = std::make_shared<Recorder>();
  ASSERT_TRUE(set_global_default(first).ok());
  EXPECT_TRUE(has_global_default());
  const Status second = set_global_default(std::make_shared<Recorder>());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kAlreadySetText);
  {
    auto scoped = std::make_shared<Recorder>();
    ScopedSubscriber scope(scoped);
    emit(Level::Info, "t::x", "to the scoped one");
    EXPECT_EQ(scoped->seen.size(), 1u);
  }
  emit(Level::Info, "t::x", "back to the first");
  EXPECT_EQ(first->seen.size(), 1u);
}

}  // namespace
}  // namespace corvane::tracing
