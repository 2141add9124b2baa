#pragma once
// A handful of counters about the last successful scan of this process, for the fleet
// diagnostics and the diagnostics export.

#include <cstdint>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

namespace corvane::scan_fleet_metrics {

struct ScanFleetMetrics {
  bool scan_post_scan_gated_unstable = false;
  std::int64_t scan_reconciliation_delta = 0;
  std::uint32_t scan_parallel_workers = 0;
  std::uint64_t scan_set_aside_count = 0;
  std::uint64_t scan_write_guard_held_ms_max = 0;
  std::uint64_t scan_loop_detected_count = 0;
  std::uint64_t albums_with_zero_present_tracks = 0;
  bool recorded = false;
};

// The last scan's counters; the library's handle keeps one for the program.
struct LastScanFleetMetrics {
  std::mutex mutex;  // guards metrics
  ScanFleetMetrics metrics;
};

// `last` is the record of the library handle whose scan it was.
void record_scan_fleet_metrics(LastScanFleetMetrics& last, bool post_scan_gated_unstable,
                               std::int64_t reconciliation_delta, std::uint32_t parallel_workers,
                               std::uint64_t set_aside_count, std::uint64_t write_guard_held_ms_max,
                               std::uint64_t loop_detected_count, std::uint64_t albums_with_zero_present_tracks);
ScanFleetMetrics last_scan_fleet_metrics(LastScanFleetMetrics& last);
// For tests: no scan recorded yet.
void reset_for_tests(LastScanFleetMetrics& last);
nlohmann::json scan_fleet_metrics_json(const ScanFleetMetrics& metrics);

}  // namespace corvane::scan_fleet_metrics
