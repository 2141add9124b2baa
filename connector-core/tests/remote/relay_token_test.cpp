#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/zelto_bridge_wake.hpp"
#include "remote/relay_token.hpp"
#include "remote/relay_wake_wait.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/log_test_support.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;

class RelayTokenTest : public log_test::SupportDirTest {};

// The token is minted once per process, so the whole life of it is one test.
TEST_F(RelayTokenTest, one_token_per_process_written_only_to_the_private_harness_file_and_never_logged) {
  std::filesystem::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "machine_id") << "host-1234\n";
  const log_test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (root_ / "run").string());
  const log_test::ScopedEnv harness_switch(kRelayHarnessFileVariable, "1");
  const auto text_log = discovery_test::watch_text_log();
  ASSERT_FALSE(relay_token_snapshot().has_value()) << "no other test may mint the token";

  init_relay_token_at_process_start();
  const auto token = relay_token_snapshot();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(std::regex_match(*token, std::regex("relay_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *token;
  EXPECT_EQ(token->size(), 42u);

  init_relay_token_at_process_start();
  EXPECT_EQ(relay_token_snapshot(), token) << "a second call keeps the first token";

  const auto minted = text_log.lines_with("[ZELTO] relay_token minted at process start");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_NE(minted[0].find("machine_id=host-1234 token_len=42"), std::string::npos) << minted[0];
  EXPECT_TRUE(text_log.lines_with(*token).empty()) << "the token itself never reaches the log";

  const auto harness = relay_harness_file_path();
  ASSERT_TRUE(harness.has_value());
  EXPECT_EQ(harness->parent_path(), root_ / "run" / "corvane");
  struct stat file_status{};
  ASSERT_EQ(::stat(harness->c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_EQ(log_test::read_text(*harness), R"({"machine_id":"host-1234","relay_token":")" + *token + R"("})");
}

TEST(RelayHarnessFileTest, without_the_test_switch_there_is_no_harness_file) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("0"),
                                                 std::optional<std::string>("yes")}) {
    const log_test::ScopedEnv harness_switch(kRelayHarnessFileVariable, value);
    EXPECT_FALSE(relay_harness_file_path().has_value()) << value.value_or("(unset)");
  }
}

TEST(RelayWakeWaitTest, a_wait_ends_at_its_limit_or_at_once_on_a_signal) {
  zelto_bridge_wake::BridgeWake wake;
  auto receiver = zelto_bridge_wake::subscribe(wake);
  EXPECT_EQ(wait_for_wake(receiver, 20ms), WakeWaitOutcome::elapsed);

  zelto_bridge_wake::signal(wake, "seed_credentials");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_wake(receiver, 10s), WakeWaitOutcome::woken) << "a signal nobody waited for is not lost";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(wait_for_wake(receiver, 0ms), WakeWaitOutcome::elapsed) << "one signal ends one wait";

  auto held = std::async(std::launch::async, [&receiver] { return wait_for_wake(receiver, std::nullopt); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << "the hold has no limit";
  zelto_bridge_wake::signal(wake, "ensure_fresh_token");
  EXPECT_EQ(held.get(), WakeWaitOutcome::woken);
}

}  // namespace
}  // namespace corvane::zelto_bridge
