#include "local_library/scan_orchestration/scan_finalize.hpp"

#include <limits>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

nlohmann::json finalize_payload(const FinalizeHeartbeatContext& context, std::string_view phase,
                                std::string_view stage) {
  return {{"phase", phase},
          {"finalize_stage", stage},
          {"walk_files_found", context.walk_files_found},
          {"terminal_files", finalize_terminal_files(context)},
          {"skipped_count", context.skipped},
          {"source_index", context.sources_total},
          {"sources_total", context.sources_total},
          {"current_path", ""},
          {"elapsed_ms", elapsed_ms_since(context.scan_start)},
          {"eta_ms", 0},
          {"files_per_second", 0.0},
          {"errors_count", context.errors}};
}

}  // namespace

std::int64_t finalize_terminal_files(const FinalizeHeartbeatContext& context) {
  std::int64_t pending = 0;
  if (context.engine != nullptr) {
    auto counted = context.engine->pending_read_tags_file_count_for_folder_ids(context.folder_ids);
    if (counted && *counted > 0) pending = *counted;
  }
  std::int64_t terminal = 0;
  if (__builtin_sub_overflow(context.walk_files_found, pending, &terminal)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return terminal;
}

std::optional<ScanResult> finalize_heartbeat_or_bail(ScanClosing& closing, const FinalizeHeartbeatContext& context,
                                                     std::string_view stage) {
  if (!local::scanner::scan_cancel_requested(*closing.core.scan_session)) {
    closing.sink.send(finalize_payload(context, "finalize", stage));
    return std::nullopt;
  }
  local::scanner::clear_scan_cancel(*closing.core.scan_session);
  nlohmann::json payload = finalize_payload(context, "cancelled", stage);
  payload["current_file"] = context.current_file;
  payload["total_files"] = std::max<std::int64_t>(context.walk_files_found, 1);
  payload["total_tracks"] = context.total_tracks;
  closing.sink.send(std::move(payload));
  closing.terminal_emitted = true;
  local::scanner::warn_session::flush_scan_tag_warn_summaries((*closing.core.scan_session).tag_warnings);
  local::scanner::reset_walk_progress_display(*closing.core.scan_session);
  local::scanner::clear_scan_cancel(*closing.core.scan_session);
  local::scan_skips::clear_active_scan_run_map(*closing.core.scan_session);
  ScanTerminalSnapshot snapshot = context.snapshot;
  std::vector<std::string> skipped = context.skipped_sources;
  static const std::vector<FolderRunRecord> kNoRuns;
  scan_orchestration::ScanSummary summary = aggregate_scan_summary_from_runs(
      *context.engine, context.scan_start, context.runs != nullptr ? *context.runs : kNoRuns,
      context.additional_failed_files, std::move(skipped), true, "cancelled during " + std::string(stage), std::nullopt,
      context.force_walk);
  return finish_scan_orchestrator_fail_closed(closing, std::move(snapshot), std::move(summary));
}

}  // namespace corvane::local_core_adapter
