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

}  // namespace
}  // namespace corvane::auth
