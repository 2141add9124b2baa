#pragma once
// Two background passes that give albums covers from the user's own files after a scan: the
// fast local-art pass over the albums the scan made, cut into batches of 32 under the
// catalogue writer, and the deferred artwork repair after file paths were repaired. The engine
// does the extraction; these decide when a pass runs and report what it found.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/artwork/local_pass.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::local_art_pass {

inline constexpr std::string_view kTarget = "corvane_connector_core::local_library::local_art_pass";
inline constexpr std::size_t kBatchSize = 32;
// The label its batches hold the catalogue writer under.
inline constexpr std::string_view kWriterLabel = "local_art_pass";

using Report = local::artwork::local_pass::FastLocalArtPassReport;

// The passes refuse to run beside a scan of this process and while a catalogue reset holds the
// writer. A scan starts the pass while the scan still counts as running, so the pass waits for
// the scan to end (at most this long) instead of being refused.
inline constexpr std::chrono::minutes kScanEndWait{30};
// A stop ends the pass between two batches, with an error. Runs on the engine of `core`.
Result<Report> run_fast_local_art_pass(local_core_adapter::LocalCoreHandle& core, const std::vector<std::int64_t>& folder_ids,
                                       std::string_view reason, const std::stop_token& stop = {});
void log_local_art_pass_gauges(std::string_view reason, const Report& report);

// `from_scan_cleanup`: the running scan's own clean-up calls it, which the scan flag must not
// refuse.
Status run_deferred_artwork_post_path_repair(local_core_adapter::LocalCoreHandle& core, bool from_scan_cleanup = false);

}  // namespace corvane::local_library::local_art_pass
