#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_reload_wait.hpp"
#include "auth/auth_test_support.hpp"
#include "ipc/ipc_client.hpp"

namespace corvane::auth {
namespace {

using AuthReloadWaitTest = auth_test::AuthDataDirTest;

TEST_F(AuthReloadWaitTest, without_a_service_all_15_attempts_run_with_the_growing_pauses) {
  std::vector<std::chrono::milliseconds> pauses;
  const ipc::ServiceClient client;
  const auto waited =
      wait_for_daemon_auth_reload(client, [&pauses](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().message.starts_with("daemon auth_reload did not accept after 15 attempts: connect to daemon socket: "))
      << waited.error().message;
  ASSERT_EQ(pauses.size(), 14u);
  EXPECT_EQ(pauses.front(), std::chrono::milliseconds(100));
  std::chrono::milliseconds total{0};
  for (const auto pause : pauses) total += pause;
  EXPECT_EQ(total, std::chrono::milliseconds(31'900));
}

// The cap shortens the longer pauses only; anything but a whole number from 1 to 60000 leaves
// the compiled pauses.
TEST_F(AuthReloadWaitTest, the_pause_cap_override_shortens_only_the_longer_pauses) {
  using std::chrono::milliseconds;
  const struct {
    const char* text;
    milliseconds second;
    milliseconds longest;
  } cases[] = {
      {"150", milliseconds(100), milliseconds(150)},   {"1", milliseconds(1), milliseconds(1)},
      {"60000", milliseconds(100), milliseconds(3200)}, {"60001", milliseconds(100), milliseconds(3200)},
      {"0", milliseconds(100), milliseconds(3200)},     {"-5", milliseconds(100), milliseconds(3200)},
      {"150ms", milliseconds(100), milliseconds(3200)}, {"", milliseconds(100), milliseconds(3200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const log_test::ScopedEnv cap("CORVANE_AUTH_RELOAD_MAX_PAUSE_MS", c.text);
    const AuthReloadTimings timings = auth_reload_timings_from_env();
    EXPECT_EQ(timings.retry_delays[1], c.second);
    EXPECT_EQ(timings.retry_delays.back(), c.longest);
    EXPECT_EQ(*std::max_element(timings.retry_delays.begin(), timings.retry_delays.end()), c.longest);
  }
  EXPECT_EQ(auth_reload_timings_from_env().retry_delays, kAuthReloadRetryDelays);

  // The wait runs the capped pauses, all 15 attempts still made.
  const log_test::ScopedEnv cap("CORVANE_AUTH_RELOAD_MAX_PAUSE_MS", "150");
  std::vector<milliseconds> pauses;
  const ipc::ServiceClient client;
  const auto waited = wait_for_daemon_auth_reload(
      client, [&pauses](milliseconds pause) { pauses.push_back(pause); }, auth_reload_timings_from_env());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().message.starts_with("daemon auth_reload did not accept after 15 attempts")) << waited.error().message;
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(100), milliseconds(150), milliseconds(150), milliseconds(150),
                                               milliseconds(150), milliseconds(150), milliseconds(150), milliseconds(150),
                                               milliseconds(150), milliseconds(150), milliseconds(150), milliseconds(150),
                                               milliseconds(150), milliseconds(150)}));
}

}  // namespace
}  // namespace corvane::auth
