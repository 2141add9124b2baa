#include "open_file_limit.hpp"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

TEST(OpenFileLimit, raises_the_soft_limit_to_the_smaller_of_hard_and_10240) {
  struct Case {
    std::optional<OpenFileLimits> limits;
    bool set_fails;
    std::optional<std::uint64_t> expected_soft;  // what was set, if anything
    std::string line;
  };
  const Case cases[] = {
      {OpenFileLimits{256, kUnlimited}, false, 10240,
       "[startup] RLIMIT_NOFILE raised: 256 -> 10240 (hard cap 9223372036854775807)\n"},
      {OpenFileLimits{2560, 5000}, false, 5000,
       "[startup] RLIMIT_NOFILE raised: 2560 -> 5000 (hard cap 5000)\n"},
      {OpenFileLimits{20000, 65536}, false, std::nullopt,
       "[startup] RLIMIT_NOFILE already adequate: soft=20000, hard=65536\n"},
      {OpenFileLimits{10240, 10240}, false, std::nullopt,
       "[startup] RLIMIT_NOFILE already adequate: soft=10240, hard=10240\n"},
      {OpenFileLimits{256, 4096}, true, 4096,
       "[startup] RLIMIT_NOFILE raise failed: Operation not permitted (continuing with soft=256)\n"},
      {std::nullopt, false, std::nullopt,
       "[startup] getrlimit failed: Bad address \u2014 continuing\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::uint64_t> set_to;
    OpenFileLimitAccess access;
    access.read = [&](std::string& error) {
      if (!c.limits) error = "Bad address";
      return c.limits;
    };
    access.set_soft = [&](std::uint64_t soft, std::string& error) {
      set_to = soft;
      if (c.set_fails) error = "Operation not permitted";
      return !c.set_fails;
    };
    EXPECT_EQ(raise_open_file_limit(access), c.line);
    EXPECT_EQ(set_to, c.expected_soft);
  }
}

}  // namespace
}  // namespace corvane::app
