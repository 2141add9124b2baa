#pragma once
// The boot catalogue scan: registered sources that have never been walked (nothing of them in
// the catalogue, no current completed walk, no stall back-off) are scanned without the user
// asking, after the sources file changed or the catalogue was reset.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/library.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::boot_catalog_scan {

inline constexpr std::uint64_t kTriggerBudget = 2;

// Starts the scan as a task of the library's handle `core` when the budget and the in-flight
// guard allow; the task holds `core`.
void spawn_boot_catalog_scan_if_needed(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core);
// The task's body (blocking).
void run_boot_catalog_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core);

// Every source but one whose status is "offline", "auth_failed" or "unmounted".
bool source_reachable(const sources::LibrarySource& source);
Result<std::vector<scan_orchestration::ScanSource>> collect_uncovered_scan_sources(
    local_core_adapter::LocalCoreHandle& core);
// A source backed off in `stalls` is not walked.
std::vector<scan_orchestration::ScanSource> uncovered_scan_sources_from_registry(
    scan_storage_stall::SessionStalls& stalls, sqlite::Database& db, const std::vector<sources::LibrarySource>& list);
Result<bool> source_needs_boot_catalog_walk(scan_storage_stall::SessionStalls& stalls, sqlite::Database& db,
                                            const sources::LibrarySource& source);
// Present files under the folder: a case-sensitive byte prefix of the path (trailing slashes
// removed) and "/", so '%' and '_' in folder names match only themselves.
Result<std::int64_t> count_present_files_for_source_prefix(sqlite::Database& db, const std::string& path);

}  // namespace corvane::local_library::boot_catalog_scan
