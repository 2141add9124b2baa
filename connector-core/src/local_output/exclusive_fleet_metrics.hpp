#pragma once
// Failed exclusive-output starts, counted per device for the fleet diagnostics: one count for
// every incident reported for a device, whether or not its upload went out.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::exclusive_fleet_metrics {

// Adds one to the device's count; an empty key is ignored. Any thread.
void record_exclusive_init_failed_debounced(std::string_view device_key);
// A copy of every device's count; never reset while the process lives.
std::map<std::string, std::uint64_t> exclusive_init_failed_debounced_totals();

// Tests: as after start.
void reset_exclusive_fleet_metrics_for_tests();

}  // namespace corvane::exclusive_fleet_metrics
