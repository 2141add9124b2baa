#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <thread>

#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "support/test_support.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EventRecorder;

class WriteGovernance : public ::testing::Test {
 protected:
  // `file` of this tree as the compiler names source files, as a write guard's label does.
  static std::string tree_label(std::string_view file) {
    const std::string self = std::source_location::current().file_name();
    return self.substr(0, self.rfind("corvane-local/tests/")) + std::string(file);
  }
  void set_holder(std::optional<io::WriteMutexHolder> holder) {
    *session_.write_mutex_holder.lock() = std::move(holder);
  }
  void set_last_finalize(std::optional<Clock::time_point> at) { *session_.last_finalize_batch.lock() = at; }

  void TearDown() override {
    io::set_catalog_reset_priority(session_, false);
    interactive::set_interactive_mode(session_.interactive, false);
  }

  scanner::ScanSession session_;
};

TEST(BoundedIo, outcomes_of_a_bounded_call) {
  auto failed = io::run_with_timeout<int>(1s, []() -> Result<int> { return Error("read failed: x"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "read failed: x");

  auto value = io::run_with_timeout<int>(1s, []() -> Result<int> { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  auto thrown = io::run_with_timeout<int>(1s, []() -> Result<int> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "io worker disconnected");
}

TEST(BoundedIo, a_call_past_its_limit_returns_at_once_with_whole_seconds_and_the_worker_runs_on) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto started = Clock::now();
  auto late = io::run_with_timeout<int>(1500ms, [finished]() -> Result<int> {
    std::this_thread::sleep_for(2s);
    finished->store(true);
    return 1;
  });
  EXPECT_LT(Clock::now() - started, 1900ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "timed out after 1s");
  EXPECT_EQ(io::timed_out_text(120s), "timed out after 120s");
  EXPECT_FALSE(finished->load());
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(finished->load());
}

TEST_F(WriteGovernance, long_holds_raise_the_maximum_and_warn_from_two_seconds) {
  EventRecorder events;
  io::record_write_guard_held_ms(session_, 1999, "a.cpp:1");
  EXPECT_EQ(io::write_guard_held_ms_session_max(session_), 1999u);
  EXPECT_TRUE(events.events().empty());
  io::record_write_guard_held_ms(session_, 2000, "a.cpp:2");
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].message, "[scan] write_guard_held_ms=2000 label=a.cpp:2");
  EXPECT_EQ(events.events()[0].field("threshold_ms"), "2000");
  EXPECT_EQ(events.events()[0].field("event"), "write_guard_held_ms");
  io::record_write_guard_held_ms(session_, 5, "a.cpp:3");
  EXPECT_EQ(io::write_guard_held_ms_session_max(session_), 2000u);
}

TEST_F(WriteGovernance, busy_warning_without_holder_names_unknown) {
  EventRecorder events;
  io::log_write_mutex_busy_after(session_, 5000);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].message, "write mutex busy after 5000ms — holder=unknown held_ms=0");
}

TEST_F(WriteGovernance, supervisor_escalation_rules) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    bool sweep;
    std::optional<std::chrono::seconds> finalize_ago;
    std::optional<std::pair<std::string, std::chrono::seconds>> holder;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"stale sweep", true, 61s, std::nullopt, "finalize_batch_stale"},
      {"fresh sweep, no holder", true, 59s, std::nullopt, std::nullopt},
      {"tags holder 45 s", false, std::nullopt,
       std::make_pair(tree_label("corvane-local/src/corvane-local/scanner/tags/read_tags_job.cpp:10"), 45s),
       "finalize_batch_stale"},
      {"plain holder 45 s", false, std::nullopt, std::make_pair(std::string("x.cpp:1"), 45s),
       "write_guard_held"},
      {"holder 29 s", false, std::nullopt, std::make_pair(std::string("x.cpp:1"), 29s),
       std::nullopt},
  };
  for (const Case& c : cases) {
    session_.finalize_sweep_active = c.sweep;
    set_last_finalize(c.finalize_ago ? std::optional(now - *c.finalize_ago) : std::nullopt);
    set_holder(c.holder ? std::optional(io::WriteMutexHolder{c.holder->first, now - c.holder->second})
                        : std::nullopt);
    auto escalation = io::supervisor_escalation_trigger(session_);
    ASSERT_EQ(escalation.has_value(), c.reason.has_value()) << c.name;
    if (escalation) {
      EXPECT_EQ(escalation->reason, *c.reason) << c.name;
    }
  }
  set_holder(io::WriteMutexHolder{"walk_batch", now - 10s});
  set_last_finalize(now - 5s);
  EXPECT_TRUE(io::should_defer_supervisor_for_parallel_writer(session_, 30s));
  // The labels the write guards of this tree's scan writers carry: deferred to while they make
  // progress; past 30 s the drain's and the tag reading's count as a stale batch, the walk's as
  // a held guard.
  struct Writer {
    const char* file;
    bool deferred;
    const char* escalation;
  };
  const Writer writers[] = {
      {"corvane-local/src/corvane-local/jobs/drain_writer.cpp:108", true, "finalize_batch_stale"},
      {"corvane-local/src/corvane-local/scanner/tags/materialize.cpp:40", true, "finalize_batch_stale"},
      {"corvane-local/src/corvane-local/scanner/tags/first_fill.cpp:12", true, "finalize_batch_stale"},
      {"corvane-local/src/corvane-local/scanner/batch_commit.cpp:416", true, "write_guard_held"},
      {"corvane-local/src/corvane-local/scanner/walk_ingest.cpp:278", true, "write_guard_held"},
      {"corvane-local/src/corvane-local/scanner/scan_run.cpp:638", true, "write_guard_held"},
      {"corvane-local/src/corvane-local/artwork/repair.cpp:30", false, "write_guard_held"},
  };
  session_.finalize_sweep_active = false;
  for (const Writer& w : writers) {
    set_last_finalize(now - 5s);
    set_holder(io::WriteMutexHolder{tree_label(w.file), now - 10s});
    EXPECT_EQ(io::should_defer_supervisor_for_parallel_writer(session_, 30s), w.deferred) << w.file;
    set_holder(io::WriteMutexHolder{tree_label(w.file), now - 45s});
    auto escalation = io::supervisor_escalation_trigger(session_);
    ASSERT_TRUE(escalation.has_value()) << w.file;
    EXPECT_EQ(escalation->reason, w.escalation) << w.file;
  }
  set_last_finalize(now - 61s);
  EXPECT_FALSE(io::should_defer_supervisor_for_parallel_writer(session_, 30s));
  set_last_finalize(now - 5s);
  set_holder(io::WriteMutexHolder{"walk_batch", now - 31s});
  EXPECT_FALSE(io::should_defer_supervisor_for_parallel_writer(session_, 30s));
}

TEST_F(WriteGovernance, reset_priority_parks_until_lowered_and_logs_once_each_way) {
  EventRecorder events;
  io::wait_while_catalog_reset_parked(session_, "walk_reconcile");
  EXPECT_TRUE(events.events().empty());
  io::set_catalog_reset_priority(session_, true);
  // Another catalogue's session has no reset going: its work goes on.
  scanner::ScanSession other;
  io::wait_while_catalog_reset_parked(other, "walk_reconcile");
  EXPECT_TRUE(events.events().empty());
  std::atomic<bool> returned{false};
  std::thread parked([&] {
    io::wait_while_catalog_reset_parked(session_, "parallel_drain_worker");
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  io::set_catalog_reset_priority(session_, false);
  parked.join();
  EXPECT_EQ(events.count("parked at batch boundary — catalog maintenance priority"), 1u);
  EXPECT_EQ(events.count("resumed after catalog maintenance"), 1u);
}

TEST_F(WriteGovernance, interactive_window_limits_batches_and_closes) {
  interactive::InteractiveMode& mode = session_.interactive;
  EXPECT_EQ(interactive::scan_batch_limit(mode, 100), 100u);
  interactive::set_interactive_mode(mode, true);
  EXPECT_TRUE(interactive::interactive_mode_active(mode));
  EXPECT_EQ(interactive::scan_batch_limit(mode, 100), 25u);
  EXPECT_EQ(interactive::scan_batch_limit(mode, 10), 10u);
  // A deadline in the past closes the window on the next look and lowers the flag.
  mode.expires_ms = 1;
  EXPECT_FALSE(interactive::interactive_mode_active(mode));
  EXPECT_FALSE(mode.active.load());
  interactive::set_interactive_mode(mode, true);
  interactive::set_interactive_mode(mode, false);
  EXPECT_FALSE(interactive::background_work_should_yield(mode));
  const auto started = Clock::now();
  interactive::yield_for_interactive(mode);
  EXPECT_LT(Clock::now() - started, 100ms);
}

TEST_F(WriteGovernance, a_catalogue_read_in_flight_holds_background_work_back_without_any_wiring) {
  interactive::InteractiveMode& mode = session_.interactive;
  interactive::set_interactive_mode(mode, false);
  interactive::begin_catalog_read(mode);
  EXPECT_TRUE(interactive::background_work_should_yield(mode));
  EXPECT_EQ(interactive::scan_batch_limit(mode, 100), 25u);
  // Work on another catalogue is not held back by this one's reader.
  scanner::ScanSession other;
  EXPECT_FALSE(interactive::background_work_should_yield(other.interactive));
  const auto started = Clock::now();
  interactive::yield_for_interactive(mode);
  EXPECT_GE(Clock::now() - started, 400ms);
  interactive::end_catalog_read(mode);
  EXPECT_FALSE(interactive::background_work_should_yield(mode));
  EXPECT_EQ(interactive::scan_batch_limit(mode, 100), 100u);
}

}  // namespace
}  // namespace corvane::local
