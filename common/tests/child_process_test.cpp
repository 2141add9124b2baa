#include "common/child_process.hpp"

#include <gtest/gtest.h>

namespace corvane::child_process {
namespace {

TEST(ChildProcess, exit_status_missing_command_and_kill_at_the_limit) {
  auto ok = run({"sh", "-c", "exit 0"}, std::chrono::seconds(5));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded());
  auto three = run({"sh", "-c", "exit 3"}, std::chrono::seconds(5));
  EXPECT_EQ(three->exit_status, 3);
  auto missing = run({"corvane-no-such-command"}, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("spawn corvane-no-such-command: "));
  const auto start = std::chrono::steady_clock::now();
  auto hung = run({"sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Arguments reach the command as given, never through a shell.
  auto literal = run({"test", "$(false)", "=", "$(false)"}, std::chrono::seconds(5));
  EXPECT_TRUE(literal->succeeded());
  EXPECT_TRUE(command_available("sh"));
  EXPECT_FALSE(command_available("corvane-no-such-command"));
}

}  // namespace
}  // namespace corvane::child_process
