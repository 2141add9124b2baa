#include "state/app_support_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(AppSupportDir, follows_the_override_then_home_then_working_directory) {
  struct Case {
    std::optional<std::string> support_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/corvane", "/home/ann", "/data/corvane"},
      {"  relative/dir \t", "/home/ann", "relative/dir"},
      {"\xC2\xA0/nbsp\xC2\xA0", "/home/ann", "/nbsp"},
      {"   ", "/home/ann", "/home/ann/Library/Application Support/Corvane"},
      {std::nullopt, "/home/ann", "/home/ann/Library/Application Support/Corvane"},
      {std::nullopt, " /home/spaced ", " /home/spaced /Library/Application Support/Corvane"},
      {std::nullopt, std::nullopt, "./Library/Application Support/Corvane"},
  };
  for (const Case& c : cases) {
    ScopedEnv support("CORVANE_SUPPORT_DIR", c.support_dir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app_support_dir().string(), c.expected) << c.support_dir.value_or("<unset>");
  }
}

}  // namespace
}  // namespace corvane::auth
