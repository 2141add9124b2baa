#pragma once
// How a scan run closes: exactly one terminal "local-core:scan-progress" payload per run
// (error, degraded or successful "scan_complete", or the fail-closed one when an exit sent
// none), the snapshot of counters a terminal built without the normal end needs, and the
// summary the scan command answers with.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "local_library/scan_orchestration/scan_progress.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

using ScanResult = Result<scan_orchestration::ScanSummary>;
using Instant = std::chrono::steady_clock::time_point;

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(Instant start);

struct ScanTerminalSnapshot {
  std::vector<std::int64_t> folder_ids;
  std::vector<std::string> skipped_sources;
  Instant started_at = std::chrono::steady_clock::now();
  std::map<std::string, std::vector<std::string>> source_paths;
  std::uint64_t sources_total = 1;
  std::uint64_t parallel_workers = 0;
  std::uint64_t failed_base = 0;
  std::int64_t current_file = 0;
  std::uint32_t walk_files_found = 0;
  std::uint32_t skipped_count = 0;
  std::uint32_t files_new_or_changed = 0;
};

struct ScanSuccessTerminalPayload {
  bool cold_scan = false;
  std::string walk_outcome = "walked";
  std::int64_t walk_files_found = 0;
  std::int64_t terminal_files = 0;
  std::int64_t reconciliation_delta = 0;
  std::int64_t current_file = 0;
  std::uint32_t total_albums = 0;
  std::uint32_t total_tracks = 0;
  std::uint32_t skipped_count = 0;
  std::uint64_t failed_count = 0;
  local::scan_skips::ScanSkipSummary set_aside;
  std::uint64_t set_aside_this_run = 0;
  std::uint64_t set_aside_total = 0;
  std::uint64_t tag_attention_count = 0;
  std::int64_t indexed_count = 0;
  std::uint64_t sources_total = 1;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t errors_count = 0;
  std::int64_t files_error_count = 0;
  nlohmann::json session_backoffs = nlohmann::json::array();
  nlohmann::json per_source_attention = nlohmann::json::array();
  std::uint64_t relinked_n = 0;
  nlohmann::json art_source = {{"embedded", 0}, {"mirror", 0}, {"none", 0}, {"sidecar", 0}};
};

// The closing state of one run, owned by the orchestrator's frame.
struct ScanClosing {
  ScanClosing(LocalCoreHandle& handle, ScanProgressSink& progress) : core(handle), sink(progress) {}
  // The engine handle the run scans with.
  LocalCoreHandle& core;
  ScanProgressSink& sink;
  bool terminal_emitted = false;
  bool success_armed = false;
  std::optional<ScanSuccessTerminalPayload> staged;
  ScanTerminalSnapshot snapshot;
  // Set once the clean-up passes are done: the run's closing catalogue change is announced
  // when the scan's session and lock are gone, so that a reader it sends to the catalogue gets
  // the live catalogue and not the page held during the scan.
  bool catalog_change_to_announce = false;
};

nlohmann::json set_aside_json(const local::scan_skips::ScanSkipSummary& summary);

ScanResult emit_scan_error_terminal(ScanProgressSink& sink, bool& terminal_emitted, Instant scan_start,
                                    std::uint64_t sources_total, std::string message);
// Does not touch the terminal-emitted flag: the caller sets it.
void emit_degraded_scan_complete_terminal(ScanProgressSink& sink, const local::LocalLibrary& engine,
                                          const ScanTerminalSnapshot& snapshot, std::string_view reason,
                                          std::uint32_t total_albums);
// Nothing when a terminal already went out.
void emit_successful_scan_complete_terminal(ScanProgressSink& sink, bool& terminal_emitted,
                                            const ScanSuccessTerminalPayload& payload);
// Makes sure one terminal went out (the staged success, else a degraded one, else the minimal
// one without an engine) and hands `result` back. Never opens the engine: only one already
// ready is used, so an unwinding scan never starts an engine initialisation.
ScanResult finish_scan_orchestrator_fail_closed(ScanClosing& closing, ScanTerminalSnapshot snapshot,
                                                ScanResult result) noexcept;

// Sends the fail-closed ending when the run's frame is left without a terminal.
class ScanFailClosedGuard {
 public:
  explicit ScanFailClosedGuard(ScanClosing& closing) : closing_(closing) {}
  ~ScanFailClosedGuard();
  ScanFailClosedGuard(const ScanFailClosedGuard&) = delete;
  ScanFailClosedGuard& operator=(const ScanFailClosedGuard&) = delete;

 private:
  ScanClosing& closing_;
};

// Puts the process-wide walk state back to idle when the run leaves the walk.
class ScanWalkResetGuard {
 public:
  explicit ScanWalkResetGuard(LocalCoreHandle& core) : core_(core) {}
  ~ScanWalkResetGuard();
  ScanWalkResetGuard(const ScanWalkResetGuard&) = delete;
  ScanWalkResetGuard& operator=(const ScanWalkResetGuard&) = delete;

 private:
  LocalCoreHandle& core_;
};

// One folder's engine run in this scan.
struct FolderRunRecord {
  std::string source_id;
  std::string display_root;
  local::model::ScanRun run;
};

std::string derive_walk_outcome_from_runs(const std::vector<FolderRunRecord>& runs, bool force_walk);
std::int64_t terminal_files_for_walk(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                     std::int64_t walk_files);
scan_orchestration::ScanSummary aggregate_scan_summary_from_runs(
    const local::LocalLibrary& engine, Instant start, const std::vector<FolderRunRecord>& runs,
    std::uint64_t run_errors, std::vector<std::string> skipped_sources, bool degraded,
    std::optional<std::string> degraded_reason, std::optional<std::uint32_t> album_count, bool force_walk);

}  // namespace corvane::local_core_adapter
