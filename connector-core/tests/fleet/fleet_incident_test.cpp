#include "fleet/fleet_incident.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "auth/auth_process_state.hpp"
#include "net/lan_address.hpp"

namespace corvane::fleet_diagnostics {
namespace {

TEST(FleetIncident, one_incident_an_hour_passes_whatever_its_trigger) {
  reset_incident_debounce_for_tests();
  const std::int64_t start = 1'700'000'000'000;
  const std::pair<std::int64_t, bool> claims[] = {
      {start, true},                                 // the first after start always passes
      {start + 1, false},                            // another trigger in the same hour
      {start + kIncidentDebounceMs - 1, false},
      {start + kIncidentDebounceMs, true},           // the hour is over
      {start + kIncidentDebounceMs + 10, false},     // and a new one began with it
  };
  for (const auto& [now, passes] : claims) EXPECT_EQ(claim_incident_slot(now), passes) << now - start;
  reset_incident_debounce_for_tests();
}

TEST(FleetIncident, an_upload_still_waiting_is_dropped_when_its_owner_stops) {
  reset_incident_debounce_for_tests();
  auth::AuthProcessState sign_in(auth::no_auth_health_listener());
  proxy::LanAddress lan_address;
  scan_fleet_metrics::LastScanFleetMetrics last_scan;
  runtime::BackgroundTasks tasks;
  schedule_incident_snapshot_for_device(tasks, sign_in, lan_address, last_scan, "proxy_stall", std::nullopt);
  EXPECT_EQ(tasks.unjoined_count(), 1u);
  const auto started = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(tasks.unjoined_count(), 0u);
  reset_incident_debounce_for_tests();
}

}  // namespace
}  // namespace corvane::fleet_diagnostics
