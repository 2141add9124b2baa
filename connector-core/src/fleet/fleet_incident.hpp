#pragma once
// Incident snapshots: a subsystem that hits a fault worth a look reports it here, and one
// snapshot leaves the machine a few seconds later, at most one an hour for the whole program.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "auth/api_host_fallback.hpp"
#include "common/background_tasks.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "fleet/fleet_meta_line.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::fleet_diagnostics {

inline constexpr std::int64_t kIncidentDebounceMs = 3'600'000;

// The hour a program's incident uploads share, whatever their trigger. Safe from any thread.
class IncidentHour {
 public:
  // True, and the hour starts, when no incident was let through in the hour before `now_ms`
  // (Unix milliseconds).
  bool claim(std::int64_t now_ms);

 private:
  // Unix milliseconds of the last incident let through; 0 before the first.
  std::atomic<std::int64_t> last_ms_{0};
};

inline constexpr std::string_view kExclusiveInitFailedTrigger = "exclusive_init_failed";

// Returns at once. An "exclusive_init_failed" with a device is counted for that device first,
// whatever `hour` says. When the hour allows, uploads a snapshot with `trigger` 3 seconds later
// on a task of `tasks`, which skips the upload when `tasks` stops during the wait. The device
// identifier is not part of the upload. `sign_in`, `lan_address` and the library's record of its
// last scan `last_scan` outlive `tasks`.
void schedule_incident_snapshot_for_device(runtime::BackgroundTasks& tasks, IncidentHour& hour,
                                           auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                                           const proxy::BoundPort& bound_port,
                                           scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                                           std::string_view trigger, const std::optional<std::string>& device_id,
                                           ReportingProgram program = ReportingProgram::desktop_app,
                                           ProgramFactsSource facts = {});

// The program's incident uploads for its life: every incident its parts report to `outbox` is
// scheduled here, in the order reported, on its own tasks, with the program's sign-in, LAN address
// and library. It stops taking reports and joins its uploads when it goes.
class IncidentUploads {
 public:
  IncidentUploads(std::shared_ptr<incident_reports::IncidentOutbox> outbox,
                  std::shared_ptr<auth::AuthProcessState> sign_in, std::shared_ptr<proxy::LanAddress> lan_address,
                  std::shared_ptr<const proxy::BoundPort> bound_port,
                  std::shared_ptr<local_core_adapter::LocalCoreHandle> library, ReportingProgram program,
                  ProgramFactsSource facts = {});
  IncidentUploads(const IncidentUploads&) = delete;
  IncidentUploads& operator=(const IncidentUploads&) = delete;

 private:
  const std::shared_ptr<incident_reports::IncidentOutbox> outbox_;
  const std::shared_ptr<auth::AuthProcessState> sign_in_;
  const std::shared_ptr<proxy::LanAddress> lan_address_;
  const std::shared_ptr<const proxy::BoundPort> bound_port_;
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> library_;
  const ReportingProgram program_;
  const ProgramFactsSource facts_;
  IncidentHour hour_;
  // The uploads, which use the members above; then the reader, which starts them: it stops and
  // joins first.
  runtime::BackgroundTasks uploads_;
  std::jthread reader_;
};

}  // namespace corvane::fleet_diagnostics
