#include "common/time.hpp"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

namespace corvane::time {
namespace {

TEST(Rfc3339, utc_forms) {
  const SystemTime at = SystemTime{std::chrono::milliseconds(1'781'640'245'007)};
  EXPECT_EQ(rfc3339_utc_millis(at), "2026-06-16T20:04:05.007Z");
  EXPECT_EQ(rfc3339_utc_seconds(at), "2026-06-16T20:04:05Z");
  EXPECT_EQ(unix_seconds(at), 1'781'640'245);
  // Before the epoch the milliseconds still count forwards within the second.
  EXPECT_EQ(rfc3339_utc_millis(SystemTime{std::chrono::milliseconds(-1)}),
            "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, local_form_carries_the_numeric_offset) {
  const char* saved = std::getenv("TZ");
  const std::string saved_value = saved ? saved : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  const SystemTime at = SystemTime{std::chrono::milliseconds(1'781'640'245'123)};
  EXPECT_EQ(rfc3339_local_millis(at), "2026-06-17T01:34:05.123+05:30");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(rfc3339_local_millis(SystemTime{std::chrono::milliseconds(1'765'000'000'000)}),
            "2025-12-06T02:16:40.000-03:30");
  if (saved) ::setenv("TZ", saved_value.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(std::regex_match(rfc3339_local_millis(std::chrono::system_clock::now()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
}

TEST(VirtualClock, moves_only_when_advanced) {
  VirtualClock clock;
  const auto system_start = clock.now_system();
  const auto steady_start = clock.now_steady();
  EXPECT_EQ(clock.now_system(), system_start);
  clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(clock.now_system() - system_start, std::chrono::seconds(31));
  EXPECT_EQ(clock.now_steady() - steady_start, std::chrono::seconds(31));
}

}  // namespace
}  // namespace corvane::time
