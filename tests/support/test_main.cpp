// The main of every test binary. The process gets a home folder of its own, removed at the end,
// so a binary run directly (not through ctest) never writes into the user's real folders, and
// the user's base-directory variables and data-directory override never steer where tests
// write. A test binary started by a test (a death-test child, a scenario child) keeps the
// environment its parent test gave it.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace {

constexpr const char* kPrivateHomeVariable = "CORVANE_TEST_PRIVATE_HOME";

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path home;
  if (std::getenv(kPrivateHomeVariable) == nullptr) {
    char pattern[] = "/tmp/corvane-test-home-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("cannot make the test home folder");
      return 1;
    }
    home = pattern;
    ::setenv("HOME", pattern, 1);
    ::setenv(kPrivateHomeVariable, pattern, 1);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "CORVANE_SUPPORT_DIR"}) {
      ::unsetenv(name);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return result;
}
