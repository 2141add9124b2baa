#pragma once
// The service's quiet-open pass: once the catalogue is open read-write, scan every configured
// source when the catalogue is empty (a first install), otherwise at most the first covered
// source whose on-disk digest changed; then start the post-scan artwork, enrichment and
// thumbnail work. Runs to the end on the library start thread. The state, the catalogue test
// and the digest check are the library's own, shared with the desktop application's pass.

#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"
#include "local_library/upkeep/quiet_open.hpp"

namespace corvane::service_quiet_open {

using local::scanner::freshness::FreshnessDecision;
using QuietOpenNeighbours = local_library::quiet_open::DigestOperations;

void run_service_quiet_open_pass_blocking(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core);
// The digest check over the covered sources: nothing to walk, or the first source whose digest
// changed (the sources after it are not examined).
Result<std::optional<scan_orchestration::ScanSource>> digest_check(const QuietOpenNeighbours& neighbours);
// Scans the list with the service's scan run and starts the post-scan work.
Status run_quiet_open_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                           const std::vector<scan_orchestration::ScanSource>& sources);

// The service's one orchestrated scan: the shared orchestration, force off, progress dropped.
Result<scan_orchestration::ScanSummary> run_service_scan(
    const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
    const std::vector<scan_orchestration::ScanSource>& sources);

}  // namespace corvane::service_quiet_open
