#pragma once
// The session back-offs as the scan terminal, the catalogue info and the force-retry answer show them.

#include <nlohmann/json_fwd.hpp>

#include "local_library/scan_orchestration/scan_storage_stall.hpp"

namespace corvane::local_library::scan_storage_stall {

// {"backoff_remaining_secs", "message" (null when none), "source_id", "stall_count"}, keys sorted.
nlohmann::json to_json(const SourceSessionBackoff& backoff);
// The back-offs of `stalls` active now, as an array of those objects.
nlohmann::json active_session_backoffs_json(SessionStalls& stalls);

}  // namespace corvane::local_library::scan_storage_stall
