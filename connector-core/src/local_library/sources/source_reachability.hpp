#pragma once
// What other parts see of a source's health record: the JSON the health-status command
// answers, the pre-play check, the diagnostic beacons and the persisted status text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/sources/source_health.hpp"

namespace corvane::source_health::source_reachability {

// Keys in alphabetical order.
nlohmann::json health_status_json(const SourceHealth& record, Clock::time_point now = Clock::now());

// Success when the file may be played: no source holds it, or its source is online or has no
// record. Otherwise the compact JSON error text.
Status check_file_source_health(std::string_view file_path, const std::vector<MonitoredSource>& sources,
                                const HealthMap& map, Clock::time_point now = Clock::now());

void emit_source_reachability_beacon(std::string_view event_name, const MonitoredSource& source,
                                     ReachabilityStatus reachability, const std::optional<OfflineReason>& reason,
                                     diagnostic_log::DiagnosticLog* diagnostics = nullptr);

void persist_source_status_for_reachability(const std::string& source_id, ReachabilityStatus reachability);

}  // namespace corvane::source_health::source_reachability
