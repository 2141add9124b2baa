// The service's start-up hold-off: 45 s before the first refresh when the installed service
// executable or the update marker is at most 300 s old, else 2 s; read on a virtual clock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth_disk_adopt.hpp"
#include "auth/auth_test_support.hpp"
#include "common/base64.hpp"
#include "common/time.hpp"

namespace corvane::auth {
namespace {

using log_test::write_text;
using std::chrono::seconds;

constexpr std::int64_t kNow = 1'700'000'000;

class StartupHoldoffTest : public auth_test::AuthDataDirTest {
 protected:
  time::VirtualClock clock_{time::SystemTime{seconds(kNow)}};

  void executable_written(std::int64_t unix_seconds) {
    const auto path = data_ / "corvane-service";
    write_text(path, "binary");
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::sys_time<seconds>(seconds(unix_seconds))));
  }
};

TEST_F(StartupHoldoffTest, an_update_marker_up_to_300_seconds_old_holds_the_first_refresh_off_for_45_seconds) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no marker file
    bool recent;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, false},
      {"written now", std::to_string(kNow), true},
      {"300 s old", std::to_string(kNow - 300), true},
      {"301 s old", std::to_string(kNow - 301), false},
      {"10 minutes ahead", std::to_string(kNow + 600), true},
      {"white space and a plus sign", " +" + std::to_string(kNow - 10) + "\n", true},
      {"a minus sign", "-" + std::to_string(kNow), false},
      {"a non-digit", std::to_string(kNow) + "s", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "auth.recent_update_at");
    if (c.marker) write_text(data_ / "auth.recent_update_at", *c.marker);
    EXPECT_EQ(recent_install_or_update(clock_), c.recent);
    EXPECT_EQ(token_refresh_startup_holdoff(clock_), c.recent ? seconds(45) : seconds(2));
    EXPECT_EQ(startup_holdoff_log_label(clock_), c.recent ? "update-window race holdoff" : "normal restart delay");
  }
}

TEST_F(StartupHoldoffTest, a_service_executable_replaced_up_to_300_seconds_ago_counts_as_an_update) {
  struct Case {
    const char* name;
    std::int64_t written;
    bool recent;
  };
  const Case cases[] = {
      {"just now", kNow, true},
      {"300 s ago", kNow - 300, true},
      {"301 s ago", kNow - 301, false},
      {"in the future", kNow + 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    executable_written(c.written);
    EXPECT_EQ(recent_install_or_update(clock_), c.recent);
    EXPECT_EQ(token_refresh_startup_holdoff(clock_), c.recent ? seconds(45) : seconds(2));
  }
}

std::string jwt_expiring_at(std::int64_t exp) {
  std::string payload = base64::encode("{\"exp\":" + std::to_string(exp) + "}");
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln";
}

TEST(AccessTokenRemainingTest, whole_seconds_to_the_exp_claim_with_0_at_the_claim_and_none_past_it) {
  const time::VirtualClock clock{time::SystemTime{seconds(kNow)}};
  EXPECT_EQ(access_token_seconds_remaining(jwt_expiring_at(kNow + 901), clock), 901u);
  EXPECT_EQ(access_token_seconds_remaining(jwt_expiring_at(kNow), clock), 0u);
  EXPECT_EQ(access_token_seconds_remaining(jwt_expiring_at(kNow - 1), clock), std::nullopt);
  EXPECT_EQ(access_token_seconds_remaining("not-a-jwt", clock), std::nullopt);
}

}  // namespace
}  // namespace corvane::auth
