#include "state/timing_overrides.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_test_support.hpp"

namespace corvane::timing_overrides {
namespace {

using std::chrono::milliseconds;

struct Variable {
  const char* name;
  std::optional<milliseconds> TimingOverrides::*field;
};

const std::vector<Variable> kVariables = {
    {"CORVANE_SOAP_ACTION_TIMEOUT_MS", &TimingOverrides::soap_action_timeout},
    {"CORVANE_RAAT_SOOD_WAIT_MS", &TimingOverrides::raat_sood_wait},
    {"CORVANE_TRANSPORT_MONITOR_CYCLE_MS", &TimingOverrides::transport_monitor_cycle},
    {"CORVANE_POSITION_EVENT_SPACING_MS", &TimingOverrides::position_event_spacing},
    {"CORVANE_UPNP_VOLUME_POLL_MS", &TimingOverrides::upnp_volume_poll},
    {"CORVANE_GROUP_SLOW_RENDERER_SETTLE_MS", &TimingOverrides::group_slow_renderer_settle},
    {"CORVANE_GROUP_SPIN_UP_MS", &TimingOverrides::group_spin_up},
    {"CORVANE_GROUP_TICK_WINDOW_MS", &TimingOverrides::group_tick_window},
    {"CORVANE_DRIFT_SETTLE_MS", &TimingOverrides::drift_settle},
    {"CORVANE_DISCOVERY_LISTEN_WINDOW_MS", &TimingOverrides::discovery_listen_window},
    {"CORVANE_UPNP_KEEPALIVE_MS", &TimingOverrides::upnp_keepalive},
    {"CORVANE_STALL_WATCHDOG_MS", &TimingOverrides::stall_watchdog},
};

TEST(TimingOverrides, each_variable_sets_its_own_field_and_nothing_else) {
  for (std::size_t set = 0; set < kVariables.size(); ++set) {
    std::vector<std::optional<log_test::ScopedEnv>> environment(kVariables.size());
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      environment[i].emplace(kVariables[i].name, i == set ? std::optional<std::string>("1234") : std::nullopt);
    }
    const TimingOverrides read = timing_overrides_from_env();
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      const auto& value = read.*kVariables[i].field;
      if (i == set) {
        EXPECT_EQ(value, milliseconds(1234)) << kVariables[set].name;
      } else {
        EXPECT_FALSE(value) << kVariables[i].name << " set by " << kVariables[set].name;
      }
    }
  }
}

TEST(TimingOverrides, only_a_positive_whole_count_of_milliseconds_up_to_a_day_overrides) {
  const std::pair<std::optional<std::string>, std::optional<milliseconds>> cases[] = {
      {std::nullopt, std::nullopt}, {"1", milliseconds(1)},     {"86400000", milliseconds(86'400'000)},
      {"86400001", std::nullopt},   {"0", std::nullopt},        {"-500", std::nullopt},
      {"", std::nullopt},           {"1.5", std::nullopt},      {"500ms", std::nullopt},
      {" 500", std::nullopt},       {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const log_test::ScopedEnv cycle("CORVANE_TRANSPORT_MONITOR_CYCLE_MS", text);
    EXPECT_EQ(timing_overrides_from_env().transport_monitor_cycle, expected) << text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvane::timing_overrides
