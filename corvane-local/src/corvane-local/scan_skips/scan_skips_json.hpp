#pragma once
// The JSON objects the connector sends to the web view for the scan-skip records. Keys come
// out in ascending byte order.

#include <nlohmann/json_fwd.hpp>

#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::scan_skips {

nlohmann::json to_json(const ScanSkipSummary& summary);
nlohmann::json to_json(const ScanSkipRow& row);
// "label" is null when absent; "last_verified_at" is left out when absent.
nlohmann::json to_json(const SourceAttentionSummary& summary);

}  // namespace corvane::local::scan_skips
