#include "ipc/event_pipe.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "support/log_test_support.hpp"

namespace corvane::diagnostic_log::event_pipe {
namespace {

using namespace std::chrono_literals;

// Drives the pipe's clock by hand and reads what reached the process's diagnostic log.
class EventPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { lines_before_ = log_test::read_lines(process_log().path()).size(); }

  // Other test processes write to the same log, so only this process's lines count: the
  // reconnect records carry the process id, the other lines carry marker().
  std::vector<nlohmann::json> new_events() {
    const std::vector<std::string> lines = log_test::read_lines(process_log().path());
    const std::string session = "\"session\":" + std::to_string(::getpid()) + ",";
    std::vector<nlohmann::json> events;
    for (std::size_t i = lines_before_; i < lines.size(); ++i) {
      if (lines[i].find(session) == std::string::npos &&
          lines[i].find(marker()) == std::string::npos) {
        continue;
      }
      events.push_back(nlohmann::json::parse(lines[i], nullptr, false));
    }
    lines_before_ = lines.size();
    return events;
  }
  static std::string marker() { return "pipe-test-" + std::to_string(::getpid()); }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000h);
  EventPipeLiveness pipe_{[this] { return now_; }, [] { return std::string("machine-123"); }};
  std::size_t lines_before_ = 0;
};

TEST_F(EventPipeTest, first_activity_is_an_initial_reconnect_with_null_ages) {
  pipe_.record_pipe_activity(kIpcInvokeSource);
  const std::vector<nlohmann::json> events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["cat"], "system");
  EXPECT_EQ(events[0]["msg"], "event_pipe_reconnected");
  const nlohmann::json expected = {
      {"buffered_playback_events", 0}, {"dead_threshold_ms", 180000},
      {"last_activity_age_ms", nullptr}, {"last_heartbeat_age_ms", nullptr},
      {"machine_id", "machine-123"},     {"reason", "initial"},
      {"session", static_cast<std::int64_t>(::getpid())}, {"source", "ipc_invoke"}};
  EXPECT_EQ(events[0]["data"], expected);
}

TEST_F(EventPipeTest, only_silence_longer_than_the_threshold_counts_as_a_reconnect) {
  pipe_.record_pipe_activity(kIpcInvokeSource);
  new_events();

  struct Case {
    std::chrono::milliseconds gap;
    bool reconnect;
  };
  for (const Case& c : {Case{179s, false}, Case{180s, false}, Case{181s, true}, Case{1ms, false}}) {
    now_ += c.gap;
    pipe_.record_pipe_activity(kIpcDispatchSource);
    const std::vector<nlohmann::json> events = new_events();
    ASSERT_EQ(events.size(), c.reconnect ? 1u : 0u) << c.gap.count();
    if (c.reconnect) {
      EXPECT_EQ(events[0]["data"]["reason"], "silence_exceeded");
      EXPECT_EQ(events[0]["data"]["last_activity_age_ms"], 181000);
      EXPECT_EQ(events[0]["data"]["source"], "ipc_dispatch");
    }
  }
}

TEST_F(EventPipeTest, web_view_entry_is_written_under_js_category_and_counts_as_heartbeat) {
  pipe_.log_from_js("info", "render", "first paint " + marker(), nlohmann::json{{"ms", 12}});
  std::vector<nlohmann::json> events = new_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["msg"], "event_pipe_reconnected");
  EXPECT_EQ(events[0]["data"]["source"], "js_heartbeat");
  EXPECT_EQ(events[0]["data"]["last_heartbeat_age_ms"], 0);
  EXPECT_EQ(events[1]["cat"], "js:render");
  EXPECT_EQ(events[1]["msg"], "first paint " + marker());
  EXPECT_EQ(events[1]["data"], (nlohmann::json{{"ms", 12}}));

  // The heartbeat's age shows in the next reconnect record.
  now_ += 200s;
  pipe_.record_pipe_activity(kIpcInvokeSource);
  events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["last_heartbeat_age_ms"], 200000);
}

TEST_F(EventPipeTest, buffered_playback_lines_follow_the_reconnect_record) {
  pipe_.buffer_playback_line("{\"msg\":\"buffered one " + marker() + "\"}");
  pipe_.buffer_playback_line("{\"msg\":\"buffered two " + marker() + "\"}");
  pipe_.record_pipe_activity(kIpcInvokeSource);
  const std::vector<nlohmann::json> events = new_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"]["buffered_playback_events"], 2);
  EXPECT_EQ(events[1]["msg"], "buffered one " + marker());
  EXPECT_EQ(events[2]["msg"], "buffered two " + marker());
}

TEST_F(EventPipeTest, wrapped_handler_records_activity_and_returns_its_own_result) {
  int calls = 0;
  auto wrapped = with_pipe_liveness(&pipe_, [&calls](std::string name) {
    ++calls;
    return name == "known";
  });
  EXPECT_FALSE(wrapped(std::string("unknown")));
  EXPECT_EQ(calls, 1);
  const std::vector<nlohmann::json> events = new_events();
  ASSERT_EQ(events.size(), 1u) << "an unknown command still counts as activity";
  EXPECT_EQ(events[0]["data"]["source"], "ipc_invoke");
  EXPECT_TRUE(wrapped(std::string("known")));

  auto unrecorded = with_pipe_liveness(nullptr, [](std::string name) { return name == "known"; });
  now_ += 200s;
  EXPECT_TRUE(unrecorded(std::string("known")));
  EXPECT_TRUE(new_events().empty()) << "without a pipe record nothing is written";
}

TEST_F(EventPipeTest, each_program_state_hears_its_own_first_activity) {
  pipe_.record_pipe_activity(kIpcInvokeSource);
  new_events();
  EventPipeLiveness other{[this] { return now_; }, {}};
  other.record_pipe_activity(kIpcDispatchSource);
  const std::vector<nlohmann::json> events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["reason"], "initial");
  EXPECT_EQ(events[0]["data"]["machine_id"], nullptr);
}

}  // namespace
}  // namespace corvane::diagnostic_log::event_pipe
