#pragma once
// Keeping the catalogue current without periodic full rescans: once quiet-open has settled, a
// long-running task asks the engine every 20 s (network shares every 60 s) whether each covered
// source changed since its last walk; an unchanged source is stamped as verified, a changed one
// is scanned alone. The per-source operations are shared with the quiet-open passes of both
// programs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/background_tasks.hpp"
#include "common/result.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::local_library::background_freshness {

using local::scanner::freshness::FreshnessDecision;

inline constexpr std::chrono::seconds kLocalPeriod{20};
inline constexpr std::chrono::seconds kNetworkPeriod{60};
inline constexpr std::chrono::seconds kNetworkWalkDelay{5};
inline constexpr std::chrono::milliseconds kQuietOpenPoll{100};
inline constexpr std::uint32_t kQuietOpenPollLimit = 600;
// After this many polls a quiet-open pass that never started is not waited for any longer.
inline constexpr std::uint32_t kQuietOpenNotStartedPolls = 20;

// Reachable sources that need no boot walk (their coverage test answered without error), in
// the order of the sources file.
Result<std::vector<scan_orchestration::ScanSource>> collect_covered_sources_for_freshness(
    local_core_adapter::LocalCoreHandle& core);
Result<FreshnessDecision> evaluate_source_freshness(local_core_adapter::LocalCoreHandle& core, const std::string& path);
Status touch_source_last_verified(local_core_adapter::LocalCoreHandle& core, const std::string& path);
// One scan of the sources through the scan command; nothing when a scan is already active.
Status schedule_freshness_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                               const std::vector<scan_orchestration::ScanSource>& sources);
void log_freshness_verdict(std::string_view source_id, std::string_view path, const FreshnessDecision& decision);
// (source path, last-verified time) of the reachable sources that have a stored time.
Result<std::vector<std::pair<std::string, std::string>>> source_last_verified_map(
    local_core_adapter::LocalCoreHandle& core);

// A source whose last walk found no audio and whose folder time still matches is not rescanned
// on the engine's word alone, since the engine asks for a full walk of every folder without
// files; it is rescanned when one of its sub-folders changed since that walk.
bool empty_source_needs_rescan(local_core_adapter::LocalCoreHandle& core, const std::string& path);

// One pass over the covered sources of the due classes; a requested `stop` ends it before the
// next scan and cancels the scan it waits on.
Status run_background_freshness_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, bool local_due,
                                     bool network_due, std::stop_token stop = {});

// Whether the wait for quiet-open ends at this poll (`polls_before` polls were made already).
bool quiet_open_wait_over(std::uint32_t polls_before, std::uint8_t quiet_open_state);

struct DueClasses {
  bool local = false;
  bool network = false;
};
DueClasses due_classes(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point local_anchor,
                       std::chrono::steady_clock::time_point network_anchor);

// Starts the periodic task on a thread `tasks` owns; returns at once. Once per `library`. The
// owner's stop ends the task at its next sleep or source, and cancels a scan the task waits on.
void spawn_background_freshness_pass(LibraryRuntime& library, runtime::BackgroundTasks& tasks);

}  // namespace corvane::local_library::background_freshness
