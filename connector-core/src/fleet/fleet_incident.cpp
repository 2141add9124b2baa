#include "fleet/fleet_incident.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/http_client.hpp"
#include "common/thread_name.hpp"
#include "common/time.hpp"
#include "fleet/fleet_upload.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_output/exclusive_fleet_metrics.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"

namespace corvane::fleet_diagnostics {
namespace {

constexpr std::string_view kIncidentTarget = "corvane_connector_core::fleet_diagnostics";
constexpr auto kIncidentUploadDelay = std::chrono::seconds(3);

}  // namespace

bool IncidentHour::claim(std::int64_t now_ms) {
  std::int64_t last = last_ms_.load();
  do {
    if (last != 0 && now_ms - last < kIncidentDebounceMs) return false;
  } while (!last_ms_.compare_exchange_weak(last, now_ms));
  return true;
}

void schedule_incident_snapshot_for_device(runtime::BackgroundTasks& tasks, IncidentHour& hour,
                                           auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                                           const proxy::BoundPort& bound_port,
                                           scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                                           std::string_view trigger, const std::optional<std::string>& device_id,
                                           ReportingProgram program, ProgramFactsSource facts) {
  if (trigger == kExclusiveInitFailedTrigger && device_id && !device_id->empty()) {
    exclusive_fleet_metrics::record_exclusive_init_failed_debounced(*device_id);
    CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] counted exclusive_init_failed debounced_total uid=\"{}\"",
                     log_sanitizer::escape_control_bytes(*device_id));
  }
  if (!hour.claim(time::unix_millis(std::chrono::system_clock::now()))) {
    CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] skipping incident upload trigger={} (debounced)", trigger);
    return;
  }
  const Status started = tasks.spawn("fleet-incident", [&sign_in, &lan_address, &bound_port, &last_scan,
                                                        trigger = std::string(trigger), program,
                                                        facts = std::move(facts)](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (woken.wait_for(lock, stop, kIncidentUploadDelay, [] { return false; }) || stop.stop_requested()) {
      CORVANE_LOG_INFO(kIncidentTarget, "[FleetDiag] incident upload dropped at shutdown trigger={}", trigger);
      return;
    }
    lock.unlock();
    // The program's end cuts an upload in flight short.
    const auto cancellation = std::make_shared<CancellationToken>();
    const std::stop_callback cancel_on_stop(stop, [cancellation] { cancellation->cancel(); });
    const Status uploaded = upload_snapshot(sign_in, lan_address, bound_port, last_scan, trigger, std::nullopt, program,
                                            facts_of(facts), cancellation);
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

IncidentUploads::IncidentUploads(std::shared_ptr<incident_reports::IncidentOutbox> outbox,
                                 std::shared_ptr<auth::AuthProcessState> sign_in,
                                 std::shared_ptr<proxy::LanAddress> lan_address,
                                 std::shared_ptr<const proxy::BoundPort> bound_port,
                                 std::shared_ptr<local_core_adapter::LocalCoreHandle> library, ReportingProgram program,
                                 ProgramFactsSource facts)
    : outbox_(std::move(outbox)),
      sign_in_(std::move(sign_in)),
      lan_address_(std::move(lan_address)),
      bound_port_(std::move(bound_port)),
      library_(std::move(library)),
      program_(program),
      facts_(std::move(facts)),
      reader_([this](std::stop_token stop) {
        thread_name::set_current("fleet-incidents");
        while (const auto incident = outbox_->take(stop)) {
          schedule_incident_snapshot_for_device(uploads_, hour_, *sign_in_, *lan_address_, *bound_port_,
                                                library_->scan_fleet_metrics, incident->trigger, incident->device_id,
                                                program_, facts_);
        }
      }) {}

}  // namespace corvane::fleet_diagnostics
