#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace corvane::scan_fleet_metrics {

void record_scan_fleet_metrics(LastScanFleetMetrics& last, bool post_scan_gated_unstable,
                               std::int64_t reconciliation_delta, std::uint32_t parallel_workers,
                               std::uint64_t set_aside_count, std::uint64_t write_guard_held_ms_max,
                               std::uint64_t loop_detected_count, std::uint64_t albums_with_zero_present_tracks) {
  std::lock_guard lock(last.mutex);
  last.metrics = {post_scan_gated_unstable, reconciliation_delta,    parallel_workers,
                    set_aside_count,          write_guard_held_ms_max, loop_detected_count,
                    albums_with_zero_present_tracks, true};
}

ScanFleetMetrics last_scan_fleet_metrics(LastScanFleetMetrics& last) {
  std::lock_guard lock(last.mutex);
  return last.metrics;
}

void reset_for_tests(LastScanFleetMetrics& last) {
  std::lock_guard lock(last.mutex);
  last.metrics = {};
}

nlohmann::json scan_fleet_metrics_json(const ScanFleetMetrics& metrics) {
  return {{"scan_post_scan_gated_unstable", metrics.scan_post_scan_gated_unstable},
          {"scan_reconciliation_delta", metrics.scan_reconciliation_delta},
          {"scan_parallel_workers", metrics.scan_parallel_workers},
          {"scan_set_aside_count", metrics.scan_set_aside_count},
          {"scan_write_guard_held_ms_max", metrics.scan_write_guard_held_ms_max},
          {"scan_loop_detected_count", metrics.scan_loop_detected_count},
          {"albums_with_zero_present_tracks", metrics.albums_with_zero_present_tracks},
          {"recorded", metrics.recorded}};
}

}  // namespace corvane::scan_fleet_metrics
