#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_health.hpp"
#include "common/time.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::auth_health {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStartUnix = 1'700'000'000;

enum class Observe { burn, family_revoked, recovery, wait };

struct HealthStep {
  Observe what;
  std::chrono::seconds wait = 0s;  // for Observe::wait
};

constexpr HealthStep burn{Observe::burn};
constexpr HealthStep revoked{Observe::family_revoked};
constexpr HealthStep recovery{Observe::recovery};
constexpr HealthStep wait(std::chrono::seconds by) { return {Observe::wait, by}; }

struct HealthRun {
  std::optional<AuthHealthSnapshot> last_result;  // of the last observation
  AuthHealthState state;
};

HealthRun run_steps(const std::vector<HealthStep>& steps, time::VirtualClock& clock) {
  HealthRun run;
  for (const HealthStep& step : steps) {
    switch (step.what) {
      case Observe::burn: run.last_result = observe_burn_in(run.state, false, clock); break;
      case Observe::family_revoked: run.last_result = observe_burn_in(run.state, true, clock); break;
      case Observe::recovery: run.last_result = observe_recovery_success_in(run.state); break;
      case Observe::wait: clock.advance(step.wait); break;
    }
  }
  return run;
}

AuthHealthSnapshot reauth(std::uint64_t since, std::string reason) {
  return {AuthHealthStatus::reauth_required, since, std::move(reason)};
}

TEST(AuthHealthMachineTest, burns_revocations_and_recoveries_move_the_status_by_the_rules) {
  const AuthHealthSnapshot healthy{};
  const AuthHealthSnapshot degraded{AuthHealthStatus::degraded, {}, {}};
  struct Case {
    const char* name;
    std::vector<HealthStep> steps;
    std::optional<AuthHealthSnapshot> last_result;
    AuthHealthSnapshot snapshot;  // with the clock where the steps left it
    std::uint64_t reauth_count;
  };
  const Case cases[] = {
      {"one burn only degrades, unpublished", {burn}, std::nullopt, degraded, 0},
      {"two burns a minute apart are below the count", {burn, wait(60s), burn}, std::nullopt, degraded, 0},
      {"three burns within 59 s are below the span", {burn, wait(30s), burn, wait(29s), burn}, std::nullopt,
       degraded, 0},
      {"three burns spanning 60 s exhaust the window", {burn, wait(30s), burn, wait(30s), burn},
       reauth(kStartUnix + 60, "refresh_token_already_used"), reauth(kStartUnix + 60, "refresh_token_already_used"),
       1},
      {"a revoked family needs a new sign-in at once", {wait(5s), revoked}, reauth(kStartUnix + 5, "family_revoked"),
       reauth(kStartUnix + 5, "family_revoked"), 1},
      {"a degraded status moves on to reauth_required", {burn, wait(1s), revoked},
       reauth(kStartUnix + 1, "family_revoked"), reauth(kStartUnix + 1, "family_revoked"), 1},
      {"a second revocation changes neither time nor count", {revoked, wait(10s), revoked}, std::nullopt,
       reauth(kStartUnix, "family_revoked"), 1},
      {"burns after the threshold keep it and its time",
       {burn, wait(60s), burn, burn, wait(100s), burn, wait(100s), burn}, std::nullopt,
       reauth(kStartUnix + 60, "refresh_token_already_used"), 1},
      {"a revocation after the threshold takes over the reason only",
       {burn, wait(60s), burn, burn, wait(5s), revoked}, std::nullopt, reauth(kStartUnix + 60, "family_revoked"), 1},
      {"burns and revocations never heal reauth_required", {revoked, burn, wait(3600s), burn, burn, revoked},
       std::nullopt, reauth(kStartUnix, "family_revoked"), 1},
      {"only a recovery (a new sign-in) heals reauth_required",
       {revoked, burn, wait(3600s), burn, burn, revoked, recovery}, healthy, healthy, 1},
      {"a recovery of a healthy status publishes nothing", {recovery}, std::nullopt, healthy, 0},
      {"a recovery heals a degraded status", {burn, recovery}, healthy, healthy, 0},
      // Without the emptied window the last burn would be the third in 70 s.
      {"a recovery empties the burn window", {burn, wait(30s), burn, recovery, wait(40s), burn}, std::nullopt,
       degraded, 0},
      {"each entry into reauth_required is counted", {revoked, recovery, wait(1s), revoked},
       reauth(kStartUnix + 1, "family_revoked"), reauth(kStartUnix + 1, "family_revoked"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time::VirtualClock clock(time::SystemTime{std::chrono::seconds(kStartUnix)});
    const HealthRun run = run_steps(c.steps, clock);
    EXPECT_EQ(run.last_result, c.last_result);
    EXPECT_EQ(snapshot_from_state(run.state, clock), c.snapshot);
    EXPECT_EQ(run.state.reauth_required_count, c.reauth_count);
  }
}

TEST(AuthHealthMachineTest, a_reauth_state_without_its_time_shows_the_time_now) {
  AuthHealthState state;
  state.status = AuthHealthStatus::reauth_required;
  time::VirtualClock clock(time::SystemTime{std::chrono::seconds(kStartUnix)});
  EXPECT_EQ(snapshot_from_state(state, clock), reauth(kStartUnix, "family_revoked"));
  state.last_cause_family_revoked = false;
  clock.advance(7s);
  EXPECT_EQ(snapshot_from_state(state, clock), reauth(kStartUnix + 7, "refresh_token_already_used"));
}

TEST(AuthHealthMachineTest, each_transition_is_logged_and_beaconed_once_in_order) {
  const auto text_log = discovery_test::watch_text_log();
  const auto diagnostics = discovery_test::watch_diagnostic_log();
  time::VirtualClock clock;
  (void)run_steps({burn, burn, wait(60s), burn, burn, revoked, recovery, recovery}, clock);

  const std::vector<std::string> expected = {
      "[auth] health_transition from=healthy to=degraded reason=burn_signal",
      "[auth] health_transition from=degraded to=reauth_required reason=refresh_token_already_used_threshold",
      "[auth] health_transition from=reauth_required to=healthy reason=recovery_success",
  };
  const auto logged = text_log.lines_with("health_transition");
  ASSERT_EQ(logged.size(), expected.size());
  const auto beacons = diagnostics.lines_with("auth_health_transition");
  ASSERT_EQ(beacons.size(), expected.size());
  const char* data[] = {
      R"({"event":"auth_health_transition","from":"healthy","reason":"burn_signal","to":"degraded"})",
      R"({"event":"auth_health_transition","from":"degraded","reason":"refresh_token_already_used_threshold","to":"reauth_required"})",
      R"({"event":"auth_health_transition","from":"reauth_required","reason":"recovery_success","to":"healthy"})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(logged[i].find(expected[i]), std::string::npos) << logged[i];
    const auto beacon = nlohmann::json::parse(beacons[i]);
    EXPECT_EQ(beacon["cat"], "auth");
    EXPECT_EQ(beacon["level"], "warn");
    EXPECT_EQ(beacon["msg"], expected[i]);
    EXPECT_EQ(beacon["data"].dump(), data[i]);
  }
}

TEST(AuthHealthSnapshotTest, the_event_form_has_exactly_its_keys_in_ascending_order) {
  struct Case {
    AuthHealthSnapshot snapshot;
    const char* json;
  };
  const Case cases[] = {
      {{AuthHealthStatus::healthy, {}, {}}, R"({"status":"healthy"})"},
      {{AuthHealthStatus::degraded, {}, {}}, R"({"status":"degraded"})"},
      // Only reauth_required carries a time and a reason.
      {{AuthHealthStatus::degraded, 5, "burn_signal"}, R"({"status":"degraded"})"},
      {reauth(1'700'000'060, "refresh_token_already_used"),
       R"({"reason":"refresh_token_already_used","since_unix":1700000060,"status":"reauth_required"})"},
      {{AuthHealthStatus::reauth_required, {}, {}}, R"({"reason":"family_revoked","since_unix":0,"status":"reauth_required"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.snapshot.to_event_json().dump(), c.json);
}

}  // namespace
}  // namespace corvane::auth_health
