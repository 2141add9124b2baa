#pragma once
// Staged tags becoming albums: small increments while the drain runs, a sweep of every folder
// whose tag reading finished after the scan, a repair from the staged rows of a scan that was
// force-finished, the auxiliary artwork drain once a scan command is over, and the
// freshness-lag events each materialisation step leaves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-local/library.hpp"

namespace corvane::scan_supervisor {
class ScanOrchestrationGuards;
}

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

inline constexpr std::uint32_t kIncrementalMaterializeBudget = 300;

// The catalogue changes and the follow-up passes are those of `core`, which opened `engine`.
void try_incremental_materialize_and_local_art(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                               const std::vector<std::int64_t>& folder_ids, std::string_view label);
// `folder_cutoffs`: each folder with its scan run's start, before which staged rows are stale.
// The folders' fast local-art pass follows, counted, once the scan has ended: after the clean-up
// passes, so it looks only at the albums the compilation merge kept.
// The pass is a task of `core`.
void run_materialization_sweep(LocalCoreHandle& core, const local::LocalLibrary& engine,
                               const std::vector<std::int64_t>& folder_ids,
                               std::string_view label,
                               const std::optional<std::vector<std::pair<std::int64_t, std::string>>>& folder_cutoffs);
std::uint32_t run_orchestrator_degraded_materialization_repair(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                                               const std::vector<std::int64_t>& folder_ids,
                                                               const scan_supervisor::ScanOrchestrationGuards& guards,
                                                               std::string_view reason);
// Artwork, artwork-repair and hashing jobs on the calling thread; stands aside while a scan holds
// the scan lock in either process. A stop ends the drain between two jobs.
void run_auxiliary_artwork_drain(LocalCoreHandle& core, std::string_view context, std::string_view reason,
                                 const std::stop_token& stop = {});
// The post-scan artwork drain as a counted task of `core`.
void spawn_post_scan_artwork_drain(LocalCoreHandle& core);

// The post-scan background tasks (artwork drain, local-art pass, scans finishing after their
// reply) still running; waiting for them lets a caller close the catalogue under no one.
std::uint64_t post_scan_tasks_running(LocalCoreHandle& core);
bool wait_for_post_scan_tasks(LocalCoreHandle& core, std::chrono::milliseconds limit);

// Every freshness-lag event the engine queued as a "library_freshness_lag" diagnostic event.
void emit_library_freshness_lag_events(const local::LocalLibrary& engine);

}  // namespace corvane::local_core_adapter
