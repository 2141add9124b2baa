#include "fleet/fleet_incident.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_process_state.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_output/exclusive_fleet_metrics.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::fleet_diagnostics {
namespace {

TEST(FleetIncident, one_incident_an_hour_passes_whatever_its_trigger) {
  IncidentHour hour;
  const std::int64_t start = 1'700'000'000'000;
  const std::pair<std::int64_t, bool> claims[] = {
      {start, true},                                 // the first after start always passes
      {start + 1, false},                            // another trigger in the same hour
      {start + kIncidentDebounceMs - 1, false},
      {start + kIncidentDebounceMs, true},           // the hour is over
      {start + kIncidentDebounceMs + 10, false},     // and a new one began with it
  };
  for (const auto& [now, passes] : claims) EXPECT_EQ(hour.claim(now), passes) << now - start;
}

TEST(FleetIncident, an_upload_still_waiting_is_dropped_when_its_owner_stops) {
  auth::AuthProcessState sign_in(auth::no_auth_health_listener());
  proxy::LanAddress lan_address;
  const proxy::BoundPort bound_port;
  scan_fleet_metrics::LastScanFleetMetrics last_scan;
  IncidentHour hour;
  runtime::BackgroundTasks tasks;
  schedule_incident_snapshot_for_device(tasks, hour, sign_in, lan_address, bound_port, last_scan, "proxy_stall",
                                        std::nullopt);
  EXPECT_EQ(tasks.unjoined_count(), 1u);
  const auto started = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(tasks.unjoined_count(), 0u);
}

// An exclusive-output start failure is counted for its device even when the hour holds the
// upload back; other triggers and a missing device count nothing.
TEST(FleetIncident, exclusive_start_failures_are_counted_per_device_past_the_hour) {
  exclusive_fleet_metrics::reset_exclusive_fleet_metrics_for_tests();
  const auto text_log = discovery_test::watch_text_log();
  auth::AuthProcessState sign_in(auth::no_auth_health_listener());
  proxy::LanAddress lan_address;
  const proxy::BoundPort bound_port;
  scan_fleet_metrics::LastScanFleetMetrics last_scan;
  IncidentHour hour;
  runtime::BackgroundTasks tasks;
  const std::pair<const char*, std::optional<std::string>> incidents[] = {
      {"exclusive_init_failed", "hw:USB-DAC"}, {"exclusive_init_failed", "hw:USB-DAC"},
      {"exclusive_init_failed", ""},           {"exclusive_init_failed", std::nullopt},
      {"exclusive_hog_unavailable", "hw:USB-DAC"}, {"exclusive_init_failed", "hw:Other"},
      {"exclusive_init_failed", "hw:USB-DAC"}};
  for (const auto& [trigger, device] : incidents) {
    schedule_incident_snapshot_for_device(tasks, hour, sign_in, lan_address, bound_port, last_scan, trigger, device);
  }
  tasks.stop();
  EXPECT_EQ(exclusive_fleet_metrics::exclusive_init_failed_debounced_totals(),
            (std::map<std::string, std::uint64_t>{{"hw:Other", 1}, {"hw:USB-DAC", 3}}));
  EXPECT_EQ(text_log.lines_with("[FleetDiag] counted exclusive_init_failed debounced_total uid=\"hw:USB-DAC\"").size(), 3u);
  EXPECT_EQ(text_log.lines_with("(debounced)").size(), 6u) << "one upload was let through";
  exclusive_fleet_metrics::reset_exclusive_fleet_metrics_for_tests();
}

// The program's uploads take its parts' reports in order, those made before they ran included;
// once they are gone, a report waits in the outbox and nothing is uploaded.
TEST(FleetIncident, the_uploads_take_the_programs_reports_in_order_while_they_live) {
  const auto text_log = discovery_test::watch_text_log();
  const auto outbox = std::make_shared<incident_reports::IncidentOutbox>();
  outbox->schedule_incident_snapshot_for_device("upnp_play_unconfirmed");
  {
    IncidentUploads uploads(outbox, std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener()),
                            std::make_shared<proxy::LanAddress>(), std::make_shared<proxy::BoundPort>(),
                            std::make_shared<local_core_adapter::LocalCoreHandle>(),
                            ReportingProgram::background_service);
    outbox->schedule_incident_snapshot_for_device("auth_family_revoked");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text_log.lines_with("trigger=auth_family_revoked (debounced)").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(text_log.lines_with("[FleetDiag] skipping incident upload trigger=auth_family_revoked (debounced)").size(), 1u);
  EXPECT_EQ(text_log.lines_with("[FleetDiag] incident upload dropped at shutdown trigger=upnp_play_unconfirmed").size(), 1u);
  outbox->schedule_incident_snapshot_for_device("auth_family_revoked");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(text_log.lines_with("trigger=auth_family_revoked").size(), 1u);
}

}  // namespace
}  // namespace corvane::fleet_diagnostics
