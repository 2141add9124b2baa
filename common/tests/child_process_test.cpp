#include "common/child_process.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

TEST(ChildProcess, a_detached_child_gets_the_environment_given_and_a_failed_start_is_reported) {
  const std::filesystem::path out = std::filesystem::path(::testing::TempDir()) /
                                    ("detached-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(out);
  ::setenv("CORVANE_DETACHED_PROBE", "from the parent", 1);
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "printf '%s|%s' \"$CORVANE_DETACHED_PROBE\" \"$HOME\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()},
                             {{"CORVANE_DETACHED_PROBE", "set for the child"}}));
  ::unsetenv("CORVANE_DETACHED_PROBE");
  for (int i = 0; i < 250 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The override wins over the parent's value; the rest of the environment is inherited.
  EXPECT_EQ(text, std::string("set for the child|") + std::getenv("HOME"));
  std::filesystem::remove(out);

  auto missing = spawn_detached({"/nonexistent/corvane-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace corvane::child_process
