#include "fleet/fleet_incident.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/time.hpp"
#include "fleet/fleet_upload.hpp"
#include "logging/logging.hpp"

namespace corvane::fleet_diagnostics {
namespace {

constexpr std::string_view kIncidentTarget = "corvane_connector_core::fleet_diagnostics";
constexpr auto kIncidentUploadDelay = std::chrono::seconds(3);

// Unix milliseconds of the last incident let through; 0 before the first.
std::atomic<std::int64_t> LAST_PROXY_INCIDENT_MS{0};

}  // namespace

bool claim_incident_slot(std::int64_t now_ms) {
  std::int64_t last = LAST_PROXY_INCIDENT_MS.load();
  do {
    if (last != 0 && now_ms - last < kIncidentDebounceMs) return false;
  } while (!LAST_PROXY_INCIDENT_MS.compare_exchange_weak(last, now_ms));
  return true;
}

void schedule_incident_snapshot_for_device(runtime::BackgroundTasks& tasks, auth::AuthProcessState& sign_in,
                                           proxy::LanAddress& lan_address,
                                           scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                                           std::string_view trigger,
                                           const std::optional<std::string>&, ReportingProgram program) {
  if (!claim_incident_slot(time::unix_millis(std::chrono::system_clock::now()))) {
    CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] skipping incident upload trigger={} (debounced)", trigger);
    return;
  }
  const Status started = tasks.spawn("fleet-incident", [&sign_in, &lan_address, &last_scan,
                                                        trigger = std::string(trigger), program](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (woken.wait_for(lock, stop, kIncidentUploadDelay, [] { return false; }) || stop.stop_requested()) {
      CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] incident upload dropped at shutdown trigger={}", trigger);
      return;
    }
    lock.unlock();
    const Status uploaded = upload_snapshot(sign_in, lan_address, last_scan, trigger, std::nullopt, program);
    if (uploaded) {
      CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] incident upload OK trigger={}", trigger);
    } else {
      CORVANE_LOG_WARN(kIncidentTarget, "[FleetDiag] incident upload failed trigger={}: {}", trigger,
                       uploaded.error().message);
    }
  });
  if (!started) {
    CORVANE_LOG_WARN(kIncidentTarget, "[FleetDiag] incident upload not started trigger={}: {}", trigger,
                     started.error().message);
  }
}

void reset_incident_debounce_for_tests() { LAST_PROXY_INCIDENT_MS.store(0); }

}  // namespace corvane::fleet_diagnostics
