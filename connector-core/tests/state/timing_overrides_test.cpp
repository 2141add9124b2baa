#include "state/timing_overrides.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_test_support.hpp"

namespace corvane::timing_overrides {
namespace {

using log_test::ScopedEnv;
using std::chrono::milliseconds;

TEST(TimingOverrides, a_positive_whole_count_of_milliseconds_up_to_a_day_overrides_its_own_timer) {
  struct Case {
    std::optional<std::string> text;
    std::optional<milliseconds> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},    {"1500", milliseconds(1500)}, {"1", milliseconds(1)},
      {"86400000", milliseconds(86'400'000)}, {"86400001", std::nullopt}, {"0", std::nullopt},
      {"-300", std::nullopt},          {"2s", std::nullopt},         {" 300", std::nullopt},
      {"", std::nullopt},              {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    for (const char* variable : {kTransportPollVariable, kUpnpKeepaliveVariable, kStallWatchdogVariable}) {
      ScopedEnv poll(kTransportPollVariable, std::nullopt);
      ScopedEnv keepalive(kUpnpKeepaliveVariable, std::nullopt);
      ScopedEnv stall(kStallWatchdogVariable, std::nullopt);
      ScopedEnv set(variable, c.text);
      const TimingOverrides overrides = timing_overrides_from_env();
      const auto expected_for = [&](const char* own) { return own == variable ? c.expected : std::nullopt; };
      EXPECT_EQ(overrides.transport_poll, expected_for(kTransportPollVariable)) << variable;
      EXPECT_EQ(overrides.upnp_keepalive, expected_for(kUpnpKeepaliveVariable)) << variable;
      EXPECT_EQ(overrides.stall_watchdog, expected_for(kStallWatchdogVariable)) << variable;
    }
  }
}

}  // namespace
}  // namespace corvane::timing_overrides
