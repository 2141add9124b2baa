#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "remote/relay_dispatch.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A command table that records what it ran: "slow" takes 600 ms, "broken" throws, "refused"
// fails with the table's own text, anything else answers its name and args.
class RecordingTable {
 public:
  RelayCommandRunner runner() {
    return [this](std::string_view command, const json& args) -> Result<json> {
      {
        const std::lock_guard lock(mutex_);
        ran_.push_back({std::string(command), args});
      }
      if (command == "slow") {
        std::this_thread::sleep_for(600ms);
        slow_done_ = true;
      }
      if (command == "broken") throw std::runtime_error("renderer driver crashed");
      if (command == "refused") return Error("Unknown transport command: refused");
      return json{{"ran", command}, {"args", args}};
    };
  }
  std::vector<std::pair<std::string, json>> ran() {
    const std::lock_guard lock(mutex_);
    return ran_;
  }
  std::atomic<bool> slow_done_{false};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> ran_;
};

TEST(RelayIntakeTest, texts_that_are_not_command_messages_run_nothing_and_get_no_reply) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner());
  local_core_adapter::LocalCoreHandle library;
  const char* const texts[] = {
      R"({"type":"transport_command","command":"pause"})",
      R"({"type":"transport_command","command":7,"correlation_id":"c"})",
      R"({"type":"transport_command","command":"pause","correlation_id":9})",
      R"({"type":"transport_result","command":"pause","correlation_id":"c"})",
      R"({"command":"pause","correlation_id":"c"})",
      R"({"type":"response","id":"zelto_1","payload":{"success":true}})",
      R"(["transport_command"])",
      "pause",
      "",
  };
  for (const char* text : texts) EXPECT_EQ(handle_transport_command(worker, library, text), std::nullopt) << text;
  EXPECT_TRUE(table.ran().empty());
}

TEST(RelayIntakeTest, a_command_runs_through_the_table_and_its_reply_keeps_the_correlation_id) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner());
  local_core_adapter::LocalCoreHandle library;
  EXPECT_EQ(handle_transport_command(worker, library, R"({"type":"transport_command","command":"pause","correlation_id":"c-1"})"),
            (json{{"correlation_id", "c-1"},
                  {"ok", true},
                  {"result", {{"ran", "pause"}, {"args", json::object()}}},
                  {"type", "transport_result"}}));
  const auto resumed =
      handle_transport_command(worker, library, R"({"type":"transport_command","command":"resume","correlation_id":"c-2","args":null})");
  EXPECT_EQ((*resumed)["result"], (json{{"ran", "play"}, {"args", nullptr}})) << "resume runs play; a null stays null";
  EXPECT_EQ(handle_transport_command(worker, library, R"({"type":"transport_command","command":"refused","correlation_id":"c-3"})"),
            (json{{"correlation_id", "c-3"}, {"error", "Unknown transport command: refused"}, {"ok", false},
                  {"type", "transport_result"}}));
  const auto broken = handle_transport_command(worker, library, R"({"type":"transport_command","command":"broken","correlation_id":"c-4"})");
  EXPECT_EQ((*broken)["error"], kRelayDispatchDropped);
}

TEST(RelayIntakeTest, relayed_paths_are_checked_before_anything_runs) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner());
  local_core_adapter::LocalCoreHandle library;
  const char* const texts[] = {
      R"({"type":"transport_command","command":"play_local_file","correlation_id":"c","args":{"path":"/etc/passwd"}})",
      R"({"type":"transport_command","command":"play_local_file","correlation_id":"c","args":{"filePath":"/music/../etc/passwd"}})",
  };
  for (const char* text : texts) {
    const auto reply = handle_transport_command(worker, library, text);
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ((*reply)["ok"], false) << text;
  }
  EXPECT_TRUE(table.ran().empty());
}

TEST(RelayIntakeTest, a_relayed_name_is_logged_capped_and_escaped) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner());
  local_core_adapter::LocalCoreHandle library;
  const auto text_log = discovery_test::watch_text_log();
  const std::string name = "x\n[ZELTO] forged" + std::string(200, 'y');
  (void)handle_transport_command(worker, library, json{{"type", "transport_command"}, {"command", name}, {"correlation_id", "c"}}.dump());
  const auto received = text_log.lines_with("[ZELTO] transport command received command=");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("command=x\\x0a[ZELTO] forged"), std::string::npos) << received[0];
  EXPECT_EQ(received[0].find(std::string(100, 'y')), std::string::npos) << "the name is capped at 64 bytes";
  for (const auto& line : text_log.lines_with("forged")) {
    EXPECT_NE(line.find("x\\x0a[ZELTO] forged"), std::string::npos) << "no line of its own: " << line;
  }
}

// Every command taken from the relay notes the last-resort path; a second one within the window
// is suppressed, and a different command has its own beacon.
TEST(RelayIntakeTest, a_relayed_command_writes_the_last_resort_beacon_once_per_window) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner());
  local_core_adapter::LocalCoreHandle library;
  const auto text_log = discovery_test::watch_text_log();
  for (const char* command : {"pause", "pause", "get_volume"}) {
    (void)handle_transport_command(worker, library,
                                   json{{"type", "transport_command"}, {"command", command}, {"correlation_id", "c"}}.dump());
  }
  const auto sent = text_log.lines_with("[Transport] relay_last_resort reason=zelto_ws_transport_command command=");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("command=pause"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("command=get_volume"), std::string::npos) << sent[1];
  const auto suppressed = text_log.lines_with("[Transport] relay_last_resort_suppressed reason=zelto_ws_transport_command");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_NE(suppressed[0].find("command=pause"), std::string::npos) << suppressed[0];
}

TEST(RelayDispatchWorkerTest, a_command_past_its_limit_is_answered_with_the_timeout_while_the_next_runs) {
  RecordingTable table;
  RelayDispatchWorker worker(table.runner(), 200ms);
  const auto started = std::chrono::steady_clock::now();
  const auto slow = worker.dispatch("slow", json::object());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "relay dispatch timed out after 12s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

  const auto next = worker.dispatch("pause", json::object());
  ASSERT_TRUE(next);
  EXPECT_FALSE(table.slow_done_.load()) << "the next command did not wait for the timed-out one";
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(table.slow_done_.load()) << "a timed-out command runs to its end";
}

TEST(RelayDispatchWorkerTest, the_relay_is_answered_within_12_seconds) {
  EXPECT_EQ(kRelayDispatchReplyLimit, 12s);
  EXPECT_TRUE(kRelayDispatchTimedOut.ends_with(" after " + std::to_string(kRelayDispatchReplyLimit.count()) + "s"));
}

}  // namespace
}  // namespace corvane::zelto_bridge
