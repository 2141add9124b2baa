#include "local_library/scan_orchestration/scan_terminal.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/reads/local_core_reads.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The engine only when it is already open: a closing scan never starts an initialisation.
std::optional<SharedLibrary> ready_engine(LocalCoreHandle& core) noexcept {
  try {
    auto state = lock_local_core_state(core);
    if (!state) return std::nullopt;
    if (const auto* ready = std::get_if<Ready>(&**state)) return ready->engine;
    if (const auto* degraded = std::get_if<Degraded>(&**state)) return degraded->engine;
  } catch (...) {
  }
  return std::nullopt;
}

std::int64_t pending_tag_reads(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return 0;
  auto pending = engine.pending_read_tags_file_count_for_folder_ids(folder_ids);
  return pending && *pending > 0 ? *pending : 0;
}

std::uint64_t set_aside_sum(const local::scan_skips::ScanSkipSummary& s) {
  return s.unreadable + s.tag_error + s.timeout + s.permission + s.other;
}

void reset_per_scan_statics(local::scanner::ScanSession& session) {
  local::scanner::warn_session::flush_scan_tag_warn_summaries(session.tag_warnings);
  local::scanner::reset_walk_progress_display(session);
  local::scanner::clear_scan_cancel(session);
  local::scan_skips::clear_active_scan_run_map(session);
}

}  // namespace

std::uint64_t elapsed_ms_since(Instant start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

nlohmann::json set_aside_json(const local::scan_skips::ScanSkipSummary& s) {
  return {{"unreadable", s.unreadable},
          {"tag_error", s.tag_error},
          {"timeout", s.timeout},
          {"permission", s.permission},
          {"other", s.other}};
}

ScanResult emit_scan_error_terminal(ScanProgressSink& sink, bool& terminal_emitted, Instant scan_start,
                                    std::uint64_t sources_total, std::string message) {
  sink.send({{"phase", "error"},
             {"error", message},
             {"current_file", 0},
             {"total_files", -1},
             {"current_path", ""},
             {"source_index", 0},
             {"sources_total", sources_total},
             {"elapsed_ms", elapsed_ms_since(scan_start)},
             {"eta_ms", 0},
             {"files_per_second", 0.0},
             {"errors_count", 1}});
  terminal_emitted = true;
  return Error(std::move(message));
}

void emit_degraded_scan_complete_terminal(ScanProgressSink& sink, const local::LocalLibrary& engine,
                                          const ScanTerminalSnapshot& snapshot, std::string_view reason,
                                          std::uint32_t total_albums) {
  const std::int64_t found = snapshot.walk_files_found;
  const std::int64_t pending = pending_tag_reads(engine, snapshot.folder_ids);
  auto summary = local::scan_skips::scan_skip_summary_unresolved(engine);
  const local::scan_skips::ScanSkipSummary set_aside = summary ? *summary : local::scan_skips::ScanSkipSummary{};
  CORVANE_LOG_WARN(kTarget, "[local-core] emitting degraded scan_complete — orchestrator fail-closed ({})", reason);
  const std::uint64_t relinked = local::scanner::content_relink::relinked_this_scan(engine.scan_session());
  reset_per_scan_statics(engine.scan_session());
  const std::uint64_t set_aside_total = set_aside_sum(set_aside);
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(set_aside_total, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const bool cold = snapshot.skipped_count == 0 && snapshot.files_new_or_changed != 0;
  sink.send({{"phase", "scan_complete"},
             {"scan_mode", cold ? "cold" : "incremental"},
             {"walk_files_found", found},
             {"terminal_files", found - pending},
             {"reconciliation_delta", 0},
             {"current_file", snapshot.current_file},
             {"total_files", found == 0 ? 1 : found},
             {"total_albums", total_albums},
             {"total_tracks", found},
             {"skipped_count", snapshot.skipped_count},
             {"failed_count", set_aside_total + snapshot.failed_base},
             {"set_aside", set_aside_json(set_aside)},
             {"indexed_count", found - capped},
             {"source_index", snapshot.sources_total},
             {"sources_total", snapshot.sources_total},
             {"current_path", ""},
             {"elapsed_ms", elapsed_ms_since(snapshot.started_at)},
             {"eta_ms", 0},
             {"files_per_second", 0.0},
             {"errors_count", snapshot.failed_base},
             {"post_scan_gated_unstable", true},
             {"orchestrator_degraded", true},
             {"degraded_exit_reason", reason},
             {"parallel_workers", snapshot.parallel_workers},
             {"relinked_n", relinked}});
}

void emit_successful_scan_complete_terminal(ScanProgressSink& sink, bool& terminal_emitted,
                                            const ScanSuccessTerminalPayload& p) {
  if (terminal_emitted) return;
  sink.send({{"phase", "scan_complete"},
             {"scan_mode", p.cold_scan && p.skipped_count == 0 ? "cold" : "incremental"},
             {"walk_outcome", p.walk_outcome},
             {"walk_files_found", p.walk_files_found},
             {"terminal_files", p.terminal_files},
             {"reconciliation_delta", p.reconciliation_delta},
             {"current_file", p.current_file},
             {"total_files", std::max<std::int64_t>(p.walk_files_found, 1)},
             {"total_albums", p.total_albums},
             {"total_tracks", p.total_tracks},
             {"skipped_count", p.skipped_count},
             {"failed_count", p.failed_count},
             {"set_aside", set_aside_json(p.set_aside)},
             {"set_aside_this_run", p.set_aside_this_run},
             {"set_aside_total", p.set_aside_total},
             {"tag_attention_count", p.tag_attention_count},
             {"indexed_count", p.indexed_count},
             {"source_index", p.sources_total},
             {"sources_total", p.sources_total},
             {"current_path", ""},
             {"elapsed_ms", p.elapsed_ms},
             {"eta_ms", 0},
             {"files_per_second", 0.0},
             {"errors_count", p.errors_count},
             {"post_scan_gated_unstable", false},
             {"files_error_count", p.files_error_count},
             {"session_backoffs", p.session_backoffs},
             {"per_source_attention", p.per_source_attention},
             {"relinked_n", p.relinked_n},
             {"art_source", p.art_source}});
  terminal_emitted = true;
  CORVANE_LOG_INFO(kTarget, "[local-core] scan terminal scan_complete event emitted");
}

ScanResult finish_scan_orchestrator_fail_closed(ScanClosing& closing, ScanTerminalSnapshot snapshot,
                                                ScanResult result) noexcept {
  try {
    if (!closing.terminal_emitted && closing.success_armed && closing.staged) {
      const ScanSuccessTerminalPayload payload = std::move(*closing.staged);
      closing.staged.reset();
      emit_successful_scan_complete_terminal(closing.sink, closing.terminal_emitted, payload);
    }
    if (!closing.terminal_emitted) {
      std::optional<SharedLibrary> engine = ready_engine(closing.core);
      if (!engine || !*engine) {
        closing.sink.send({{"phase", "scan_complete"},
                           {"post_scan_gated_unstable", true},
                           {"orchestrator_degraded", true},
                           {"elapsed_ms", elapsed_ms_since(snapshot.started_at)}});
      } else {
        auto albums = total_albums(**engine);
        emit_degraded_scan_complete_terminal(closing.sink, **engine, snapshot, "orchestrator fail-closed epilogue",
                                             albums ? *albums : 0);
      }
      closing.terminal_emitted = true;
    }
  } catch (...) {
    // A failure while closing must not take the scan's own result with it.
    closing.terminal_emitted = true;
  }
  return result;
}

ScanFailClosedGuard::~ScanFailClosedGuard() {
  if (closing_.terminal_emitted) return;
  CORVANE_LOG_ERROR(kTarget,
                    "[local-core] scan orchestrator dropped without terminal event — emitting fail-closed scan_complete");
  (void)finish_scan_orchestrator_fail_closed(closing_, closing_.snapshot,
                                             Error("scan orchestrator aborted before terminal emit"));
}

ScanWalkResetGuard::~ScanWalkResetGuard() {
  try {
    reset_per_scan_statics(*core_.scan_session);
    const std::uint64_t suppressed = logging::end_mpeg_bitrate_walk();
    if (suppressed != 0) {
      CORVANE_LOG_WARN(logging::kTarget, "MPEG: Using bitrate — {} additional identical warning(s) suppressed this session",
                       suppressed);
    }
    if (std::optional<SharedLibrary> engine = ready_engine(core_); engine && *engine && !(*engine)->is_read_only()) {
      auto checkpoint = (*engine)->with_write_connection(
          [](sqlite::Database& db) { return db.execute("PRAGMA wal_checkpoint(PASSIVE)"); });
      if (!checkpoint) {
        CORVANE_LOG_WARN(kTarget, "[local-core] wal_checkpoint on scan exit failed: {}", checkpoint.error().message);
      }
    }
  } catch (...) {
  }
}

std::string derive_walk_outcome_from_runs(const std::vector<FolderRunRecord>& runs, bool force_walk) {
  if (runs.empty() || force_walk) return "walked";
  for (const FolderRunRecord& record : runs) {
    const auto& r = record.run;
    if (r.status != "complete" || r.files_found <= 0 || r.files_added != 0 || r.files_updated != 0 ||
        r.files_failed != 0 || r.files_removed != 0 || r.files_skipped != r.files_found) {
      return "walked";
    }
  }
  return "freshness_unchanged";
}

std::int64_t terminal_files_for_walk(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                     std::int64_t walk_files) {
  const std::int64_t pending = pending_tag_reads(engine, folder_ids);
  if (walk_files < std::numeric_limits<std::int64_t>::min() + pending) return std::numeric_limits<std::int64_t>::min();
  return walk_files - pending;
}

scan_orchestration::ScanSummary aggregate_scan_summary_from_runs(
    const local::LocalLibrary& engine, Instant start, const std::vector<FolderRunRecord>& runs,
    std::uint64_t run_errors, std::vector<std::string> skipped_sources, bool degraded,
    std::optional<std::string> degraded_reason, std::optional<std::uint32_t> album_count, bool force_walk) {
  std::uint32_t found = 0, skipped = 0, new_or_changed = 0, failed = 0;
  scan_orchestration::ScanSummary summary;
  auto add = [](std::uint32_t& total, std::int64_t value, const char* name) {
    if (value > static_cast<std::int64_t>(kU32Max)) {
      total = kU32Max;
      CORVANE_LOG_WARN(kTarget, "[local-core] {} overflow during scan finalize — clamping", name);
      return;
    }
    if (value <= 0) return;
    total = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{total} + static_cast<std::uint64_t>(value),
                                                               kU32Max));
  };
  for (const FolderRunRecord& record : runs) {
    add(found, record.run.files_found, "files_found");
    add(skipped, record.run.files_skipped, "files_skipped");
    add(new_or_changed, record.run.files_added + record.run.files_updated, "files_new_or_changed");
    add(failed, record.run.files_failed, "files_failed");
    summary.seen_paths_by_source[record.source_id] = {record.display_root};
  }
  if (album_count) {
    summary.total_albums = *album_count;
  } else {
    auto albums = total_albums(engine);
    summary.total_albums = albums ? *albums : 0;
  }
  summary.total_tracks = found;
  summary.duration_secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  summary.metadata_failures = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{failed} + std::min<std::uint64_t>(run_errors, kU32Max), kU32Max));
  summary.files_unchanged = skipped;
  summary.files_new_or_changed = new_or_changed;
  summary.incremental_enabled = true;
  summary.skipped_sources = std::move(skipped_sources);
  summary.orchestrator_degraded = degraded;
  summary.degraded_exit_reason = std::move(degraded_reason);
  summary.walk_outcome = derive_walk_outcome_from_runs(runs, force_walk);
  return summary;
}

}  // namespace corvane::local_core_adapter
