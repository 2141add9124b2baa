#include "ipc/ipc_channel_reset.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ipc/ipc_client.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::ipc_channel_reset {
namespace {

namespace fs = std::filesystem;

class ChannelReset : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-reset-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    (void)watch_.take_beacon_fps();
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir_);
  }
  void write_request(const std::string& text) { std::ofstream(dir_ / "ipc_channel_reset.request") << text; }
  fs::path dir_;
  ResetRequestWatch watch_;
  ipc_health::PingHealth health_{[] { request_ipc_channel_reset("none", std::nullopt); }};
};

TEST_F(ChannelReset, a_request_is_served_once_with_its_fingerprints) {
  EXPECT_FALSE(watch_.pending());
  write_request(R"({"new_fp":"none","old_fp":"ab12cd34","requested_at":1})");
  EXPECT_TRUE(watch_.pending());
  const auto fps = watch_.take_beacon_fps();
  ASSERT_TRUE(fps.has_value());
  EXPECT_EQ(fps->first, "ab12cd34");
  EXPECT_EQ(fps->second, "none");
  EXPECT_FALSE(watch_.pending());
  EXPECT_FALSE(fs::exists(dir_ / "ipc_channel_reset.request"));

  write_request("not json");
  EXPECT_TRUE(watch_.pending());
  EXPECT_FALSE(watch_.take_beacon_fps().has_value()) << "reset happens, no beacon";
  EXPECT_FALSE(watch_.pending());
}

TEST_F(ChannelReset, a_request_file_that_cannot_be_removed_is_served_once_not_at_every_check) {
  // A folder with something inside stands for a request nobody can remove, even root.
  fs::create_directories(dir_ / "ipc_channel_reset.request" / "stuck");
  ASSERT_TRUE(watch_.pending());
  EXPECT_FALSE(watch_.take_beacon_fps().has_value());
  ASSERT_TRUE(fs::exists(dir_ / "ipc_channel_reset.request"));
  EXPECT_FALSE(watch_.pending());
  EXPECT_FALSE(watch_.pending());
  EXPECT_TRUE(ResetRequestWatch().pending()) << "a listener that never served it still sees the request";
}

TEST_F(ChannelReset, two_channel_failures_of_ping_in_a_row_request_a_reset) {
  health_.observe_query_result("ping", "connect to daemon socket: Connection refused", false);
  EXPECT_FALSE(watch_.pending());
  health_.observe_query_result("ping", "parse daemon response: x", false);  // not a channel failure
  EXPECT_EQ(health_.consecutive_strikes(), 1u);
  health_.observe_query_result("status", "daemon response timed out", false);  // not ping
  health_.observe_query_result("ping", "daemon response timed out", false);
  EXPECT_EQ(health_.consecutive_strikes(), 0u);
  EXPECT_TRUE(watch_.pending());
  (void)watch_.take_beacon_fps();

  health_.observe_query_result("ping", "no response from daemon", false);
  health_.observe_query_result("ping", "", true);
  health_.observe_query_result("ping", "no response from daemon", false);
  EXPECT_FALSE(watch_.pending()) << "a success in between clears the strikes";
}

TEST_F(ChannelReset, a_missing_socket_file_is_no_strike_however_often_it_is_seen) {
  const std::string missing = ipc::exchange_line(dir_ / "no-such.sock", "ping", std::chrono::milliseconds(100)).error().message;
  for (int i = 0; i < 5; ++i) health_.observe_query_result("ping", missing, false);
  EXPECT_EQ(health_.consecutive_strikes(), 0u);
  EXPECT_FALSE(watch_.pending());
  // Between two refusals it neither counts nor clears.
  health_.observe_query_result("ping", "connect to daemon socket: Connection refused", false);
  health_.observe_query_result("ping", missing, false);
  health_.observe_query_result("ping", "connect to daemon socket: Connection refused", false);
  EXPECT_TRUE(watch_.pending());
  (void)watch_.take_beacon_fps();
}

// Inside the service a request must rebind its listener even when the request file cannot be
// written (a full disk, a data folder gone): the watch's own flag carries it.
TEST_F(ChannelReset, a_request_from_inside_the_service_holds_without_its_file) {
  const fs::path blocked = dir_ / "not-a-folder";
  std::ofstream(blocked) << "x";
  ::setenv("CORVANE_SUPPORT_DIR", (blocked / "data").c_str(), 1);
  watch_.request("ab12cd34", std::nullopt);
  EXPECT_FALSE(fs::exists(blocked / "data" / "ipc_channel_reset.request"));
  EXPECT_TRUE(watch_.pending());
  EXPECT_FALSE(ResetRequestWatch().pending()) << "the flag is this watch's, not the process's";
  EXPECT_FALSE(watch_.take_beacon_fps().has_value());
  EXPECT_FALSE(watch_.pending()) << "served once";
}

TEST(IpcChannelError, phrases_decide_ignoring_case) {
  EXPECT_TRUE(ipc::is_ipc_channel_error("Daemon response TIMED OUT"));
  EXPECT_TRUE(ipc::is_ipc_channel_error("connect to daemon socket: Connection refused"));
  EXPECT_TRUE(ipc::is_ipc_channel_error("write to daemon: Broken pipe"));
  EXPECT_FALSE(ipc::is_ipc_channel_error("parse daemon response: invalid JSON"));
  EXPECT_FALSE(ipc::is_ipc_channel_error(""));
}

}  // namespace
}  // namespace corvane::ipc_channel_reset
