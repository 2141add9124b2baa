// The main of every test binary. The process gets a home folder of its own, removed at the end,
// so a binary run directly (not through ctest) never writes into the user's real folders, and
// the user's base-directory variables and data-directory override never steer where tests
// write. A test binary started by a test (a death-test child, a scenario child) keeps the
// environment its parent test gave it.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace {

constexpr const char* kPrivateHomeVariable = "CORVANE_TEST_PRIVATE_HOME";
constexpr std::string_view kHomePrefix = "corvane-test-home-";

// Helper processes of the web view may still write into a home after its test binary ended
// and removed it; the homes of binaries that are gone are removed at the next start.
void remove_homes_of_ended_runs() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kHomePrefix)) continue;
    const std::string rest = name.substr(kHomePrefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path home;
  if (std::getenv(kPrivateHomeVariable) == nullptr) {
    remove_homes_of_ended_runs();
    std::string pattern = "/tmp/" + std::string(kHomePrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("cannot make the test home folder");
      return 1;
    }
    home = pattern;
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv(kPrivateHomeVariable, pattern.c_str(), 1);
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
