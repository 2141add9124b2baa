#pragma once
// Runs a test body where file modes bind, also when the tests run as root (as CI runs them):
//   run_without_file_privileges([&] { ... a file made unreadable stays unreadable here ... });
// The body runs in a forked child that drops every capability. It keeps its uid, so the files
// the test prepared stay its own and their owner bits decide, but nothing lets it read, search
// or write past them. Failures inside the body are printed by the child and fail the test.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

namespace corvane::testing {

inline void run_without_file_privileges(const std::function<void()>& body) {
  const bool failed_before = ::testing::Test::HasFailure();
  // Buffered output would be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1) << "fork failed";
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct no_capabilities[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, no_capabilities) != 0) {
      std::perror("capset");
      ::_exit(2);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() && !failed_before ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the body without file privileges ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the body without file privileges failed (its failures are printed above)";
}

}  // namespace corvane::testing
