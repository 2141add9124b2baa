#include "local_library/scan_orchestration/scan_skip_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_json.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_recovery.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"

namespace corvane::local_library::commands {
namespace {

namespace skips = local::scan_skips;

bool scan_running(local_core_adapter::LocalCoreHandle& core) {
  return scan_slot_held(core) || scan_session::library_scan_session_active(core);
}

}  // namespace

std::uint32_t effective_scan_skip_limit(std::optional<std::uint32_t> limit) {
  return std::max<std::uint32_t>(1, std::min(limit.value_or(kScanSkipPageMax), kScanSkipPageMax));
}

Result<nlohmann::json> local_library_list_scan_skips(local_core_adapter::LocalCoreHandle& core,
                                                     std::optional<std::uint32_t> limit,
                                                     std::optional<std::uint32_t> offset) {
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  const std::uint32_t page = effective_scan_skip_limit(limit);
  const std::uint32_t from = offset.value_or(0);
  auto total = skips::count_unresolved_scan_skips(**engine);
  if (!total) return Error("count scan skips failed: " + total.error().message);
  auto rows = skips::list_unresolved_scan_skips(**engine, page, from);
  if (!rows) return Error("list scan skips failed: " + rows.error().message);
  auto summary = skips::scan_skip_summary_unresolved(**engine);
  if (!summary) return Error("scan skip summary failed: " + summary.error().message);
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& row : *rows) listed.push_back(skips::to_json(row));
  const std::uint64_t returned = rows->size();
  return nlohmann::json{{"skips", std::move(listed)},
                        {"summary", skips::to_json(*summary)},
                        {"total", *total},
                        {"limit", page},
                        {"offset", from},
                        {"returned", returned},
                        {"has_more", returned + from < *total},
                        {"relinked", local::scanner::content_relink::relinked_this_scan(*core.scan_session)}};
}

Result<nlohmann::json> local_library_retry_scan_skip(local_core_adapter::LocalCoreHandle& core, std::int64_t skip_id) {
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto retried = skips::retry_scan_skip(**engine, skip_id);
  if (!retried) return Error("retry scan skip failed: " + retried.error().message);
  return nlohmann::json{{"retried", *retried}, {"skip_id", skip_id}};
}

Result<nlohmann::json> local_library_retry_all_scan_skips(local_core_adapter::LocalCoreHandle& core) {
  // Each step of the retry is one diagnostic event.
  const local_core_adapter::BulkRetryProgress progress = [](const nlohmann::json& payload) {
    diagnostic_log::log("info", "library", "bulk_retry_all", payload);
  };
  auto report = local_core_adapter::run_bulk_scan_skip_retry_drain(core, progress);
  if (!report) return std::move(report).error();
  return local_core_adapter::bulk_scan_skip_retry_report_json(*report);
}

nlohmann::ordered_json local_library_get_scan_walk_progress(local_core_adapter::LocalCoreHandle& core) {
  local::scanner::ScanSession& session = *core.scan_session;
  const auto detail = local::scanner::walk_progress_detail(session);
  nlohmann::ordered_json progress;
  progress["phase"] = detail.phase.empty() ? std::string("idle") : detail.phase;
  progress["entries_seen"] = detail.entries_seen;
  progress["audio_files"] = detail.audio_files;
  progress["iso_skipped"] = detail.iso_skipped;
  progress["elapsed_secs"] = local::scanner::walk_elapsed_secs(session);
  progress["current_path"] = local::scanner::walk_current_path(session);
  progress["scan_in_progress"] = scan_running(core);
  return progress;
}

}  // namespace corvane::local_library::commands
