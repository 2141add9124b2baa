#pragma once
// The service's quiet-open pass: once the catalogue is open read-write, scan every configured
// source when the catalogue is empty (a first install), otherwise at most the first covered
// source whose on-disk digest changed; then start the post-scan artwork, enrichment and
// thumbnail work. Runs to the end on the library start thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "local_library/scan_records.hpp"

namespace corvane::service_quiet_open {

using local::scanner::freshness::FreshnessDecision;

// The library upkeep operations the pass shares with the desktop application's own pass.
// Members a program has not installed keep their default: the settling state below, and an
// error "not available yet" for the digest check's three operations.
struct QuietOpenNeighbours {
  // The process-wide quiet-open state: running, settled unchanged, settled after work.
  std::function<void()> begin;
  std::function<void()> finish_unchanged;
  std::function<void()> finish_after_work;
  std::function<bool()> running;
  std::function<bool()> settled_after_work;
  // The digest check.
  std::function<Result<std::vector<scanner::ScanSource>>()> collect_covered_sources_for_freshness;
  std::function<Result<FreshnessDecision>(const std::string& path)> evaluate_source_freshness;
  std::function<Status(const std::string& path)> touch_source_last_verified;
};
void install_quiet_open_neighbours(QuietOpenNeighbours neighbours);

// Whether the pass has settled after work (the thumbnail backfill's gate).
bool quiet_open_settled_after_work();

void run_service_quiet_open_pass_blocking();
// The digest check over the covered sources: nothing to walk, or the first source whose digest
// changed (the sources after it are not examined).
Result<std::optional<scanner::ScanSource>> digest_check(const QuietOpenNeighbours& neighbours);
// Scans the list with the service's scan run and starts the post-scan work.
Status run_quiet_open_scan(const std::vector<scanner::ScanSource>& sources);
void log_freshness_verdict_for_quiet_open(std::string_view source_id, std::string_view path,
                                          const FreshnessDecision& decision);

// The service's one orchestrated scan: the shared orchestration, force off, progress dropped.
Result<scanner::ScanSummary> run_service_scan(const std::vector<scanner::ScanSource>& sources);

}  // namespace corvane::service_quiet_open
