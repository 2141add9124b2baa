#include "local_library/scan_orchestration/scan_execution.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/ranges.h>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/source_canonicalize.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/scan_orchestration/scan_progress.hpp"
#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFinishingScanWait{std::chrono::minutes(10)};

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Stateless: the follow-ups of every scan that names none.
const LibraryScanFollowUps kLibraryScanFollowUps;

Error log_failure(std::string_view command, Clock::time_point start, std::string text) {
  CORVANE_LOG_ERROR(kCommandsTarget, "failed command={} duration_ms={} error={}", command, ms_since(start), text);
  return Error(std::move(text));
}

// Runs the orchestrator; an exception escaping it becomes `panic_prefix` and its text.
Result<scan_orchestration::ScanSummary> run_orchestrator(
    const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
    const std::vector<scan_orchestration::ScanSource>& sources, bool force_walk, std::string_view panic_prefix,
    const local_core_adapter::ScanAnswerCallback& answer_at_terminal) {
  try {
    return local_core_adapter::local_core_scan_sources_with_options(
        core, sources, force_walk,
        [&core = *core](nlohmann::json payload) {
          emit_scan_progress_to_frontend(local_core_adapter::event_handle(core), *core.scan_session, core.emit_coalescer,
                                         std::move(payload));
        },
        answer_at_terminal);
  } catch (const std::exception& error) {
    return Error(std::string(panic_prefix) + error.what());
  } catch (...) {
    return Error(std::string(panic_prefix) + "unknown");
  }
}

// The post-scan backfill on a writable connection of its own; the scan that asks still holds
// the slot, which does not count as a scan under way.
Result<std::chrono::nanoseconds> refresh_stable_ids(local_core_adapter::LocalCoreHandle& core,
                                                    const ScanFollowUps& follow_ups, std::string_view warning) {
  const auto started = Clock::now();
  try {
    Status refreshed = follow_ups.refresh_stable_id_mappings(core);
    if (!refreshed) CORVANE_LOG_WARN(kCommandsTarget, "{}{}", warning, refreshed.error().message);
  } catch (const std::exception& error) {
    return Error(std::string("stable id refresh task panicked: ") + error.what());
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
}

void write_completion_record(const local::scanner::ScanSession& session,
                             const scan_orchestration::ScanSummary& summary) {
  const auto t = local::scanner::timing::scan_timing_diagnostic(session);
  const std::string message =
      summary.orchestrator_degraded
          ? "Scan completed (degraded: " + summary.degraded_exit_reason.value_or("unknown") + ")"
          : std::string("Scan completed");
  const double rounded = std::round(static_cast<double>(summary.duration_secs));
  diagnostic_log::log(
      "info", "library", message,
      {{"total_tracks", summary.total_tracks}, {"total_albums", summary.total_albums}, {"walk_ms", t.walk_ms},
       {"metadata_parse_ms", t.metadata_parse_ms}, {"db_write_ms", t.db_write_ms},
       {"per_file_db_write_ms", t.per_file_db_write_ms}, {"art_extract_ms", t.art_extract_ms},
       {"enrich_ms", t.enrich_ms}, {"materialize_ms", t.materialize_ms}, {"mutex_wait_ms", t.mutex_wait_ms},
       {"quiescence_ms", t.quiescence_ms}, {"retry_pass_ms", t.retry_pass_ms},
       {"fence_abandoned_jobs", t.fence_abandoned_jobs}, {"tag_read_files", t.tag_read_files},
       {"per_file_db_write_files", t.per_file_db_write_files}, {"art_extract_files", t.art_extract_files},
       {"materialize_files", t.materialize_files}, {"orchestrator_degraded", summary.orchestrator_degraded},
       {"degraded_exit_reason",
        summary.degraded_exit_reason ? nlohmann::json(*summary.degraded_exit_reason) : nlohmann::json(nullptr)},
       {"elapsed_s", rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0}, {"walk_errors", summary.walk_errors},
       {"files_unchanged", summary.files_unchanged}, {"files_new_or_changed", summary.files_new_or_changed}});
}

// What follows a successful scan once the page has its reply, still holding the slot.
void finish_scan_after_reply(local_core_adapter::LocalCoreHandle& core, const ScanFollowUps& follow_ups,
                             const scan_orchestration::ScanSummary& summary) {
  auto refreshed = refresh_stable_ids(core, follow_ups, "stable id refresh after scan failed: ");
  if (!refreshed) {
    CORVANE_LOG_ERROR(kCommandsTarget, "{}", refreshed.error().message);
    return;
  }
  core.scan_session->timings.enrich_ns.fetch_add(static_cast<std::uint64_t>(refreshed->count()));
  write_completion_record(*core.scan_session, summary);
  local_core_adapter::spawn_post_scan_artwork_drain(core);
  quiet_open::finish_quiet_open_after_work(core);
  // Tags left staged where no tag-reading work remains (a source not scanned this time among
  // them) become albums; the scan's own sweeps look only at the folders it scanned.
  local_core_adapter::spawn_orphan_staged_tags_recovery(core);
  enrichment::spawn_enrichment_worker_if_owner(core);
  scan_art_follow_ups::after_successful_scan(core, summary.files_new_or_changed);
}

void finish_rescan_after_reply(local_core_adapter::LocalCoreHandle& core) {
  auto refreshed = refresh_stable_ids(core, kLibraryScanFollowUps, "stable id refresh after rescan failed: ");
  if (!refreshed) {
    CORVANE_LOG_ERROR(kCommandsTarget, "{}", refreshed.error().message);
    return;
  }
  local_core_adapter::spawn_post_scan_artwork_drain(core);
}

// A scan started early (the boot catalogue scan among them) meets sources still being resolved
// for the playback jail: it walks them once each has settled. A source not being resolved does
// not hold it.
void wait_for_canonical_sources(local_core_adapter::LocalCoreHandle& core,
                                const std::vector<scan_orchestration::ScanSource>& sources) {
  namespace canon = source_canonicalize;
  std::vector<std::string> ids;
  std::vector<std::string> unsettled;
  for (const auto& source : sources) {
    ids.push_back(source.id);
    const auto phase = canon::source_phase(core.source_canon, source.id);
    if (phase && !canon::is_settled(*phase)) unsettled.push_back(source.id);
  }
  if (unsettled.empty()) return;
  CORVANE_LOG_INFO(kCommandsTarget, "[library] scan waits for source canonicalize ids={}", fmt::join(unsettled, ","));
  canon::wait_for_source_canonicalize(core.source_canon, ids);
}

// A scan still finishing after its reply keeps the slot: a new one waits for it rather than
// being refused, and never runs beside it on the same rows.
Result<LocalScanExecution> acquire_slot_after_finishing_scans(local_core_adapter::LocalCoreHandle& core) {
  if (!scan_after_reply::wait_for_scans_finishing_after_reply(core, kFinishingScanWait)) {
    CORVANE_LOG_WARN(kCommandsTarget, "previous scan still finishing after {} s", kFinishingScanWait.count() / 1000);
  }
  return try_acquire_local_scan_execution(core);
}

}  // namespace

LocalScanExecution::~LocalScanExecution() {
  if (held_ != nullptr) held_->store(false);
}

bool scan_slot_held(const local_core_adapter::LocalCoreHandle& core) { return core.scan_activity.slot_held.load(); }

Result<LocalScanExecution> try_acquire_local_scan_execution(local_core_adapter::LocalCoreHandle& core) {
  std::atomic<bool>& slot = core.scan_activity.slot_held;
  if (slot.load()) {
    CORVANE_LOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=in_process_scan_already_active");
    return Error(std::string(kBusyInProcess));
  }
  if (scan_session::orchestrated_scan_running(core) || scan_session::cross_process_scan_active()) {
    CORVANE_LOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=cross_process_scan_lock_held");
    return Error(std::string(kBusyCrossProcess));
  }
  bool expected = false;
  if (!slot.compare_exchange_strong(expected, true)) return Error(std::string(kBusyInProcess));
  return LocalScanExecution(slot);
}

Status LibraryScanFollowUps::refresh_stable_id_mappings(local_core_adapter::LocalCoreHandle& core) const {
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  return commands::refresh_stable_id_mappings(*db, BackfillCaller::scan_slot_holder(), interactive::interactive_mode(core));
}

events::EventSink* scan_event_sink(local_core_adapter::LocalCoreHandle& core) { return core.event_sink.load(); }

Result<nlohmann::json> execute_local_library_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                  const std::vector<scan_orchestration::ScanSource>& sources,
                                                  bool force_walk) {
  return execute_local_library_scan(core, sources, force_walk, kLibraryScanFollowUps);
}

Result<nlohmann::json> execute_local_library_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                  const std::vector<scan_orchestration::ScanSource>& sources,
                                                  bool force_walk, const ScanFollowUps& follow_ups) {
  constexpr std::string_view command = "local_library_scan_sources";
  const auto start = Clock::now();
  CORVANE_LOG_DEBUG(kCommandsTarget, "entry command={}", command);
  if (sources.empty()) return log_failure(command, start, "at least one source is required");
  auto slot = acquire_slot_after_finishing_scans(*core);
  if (!slot) return log_failure(command, start, slot.error().message);
  wait_for_canonical_sources(*core, sources);
  // A cancel left over from before this scan must not stop it.
  local::scanner::clear_scan_cancel(*core->scan_session);
  auto summary = scan_after_reply::run_scan_answering_at_terminal(
      core, std::move(*slot),
      [core, sources, force_walk](const local_core_adapter::ScanAnswerCallback& answer) {
        return run_orchestrator(core, sources, force_walk, "scan task panicked: ", answer);
      },
      [core, &follow_ups](const scan_orchestration::ScanSummary& summary) {
        finish_scan_after_reply(*core, follow_ups, summary);
      });
  if (!summary) return log_failure(command, start, summary.error().message);
  CORVANE_LOG_DEBUG(kCommandsTarget, "exit command={} duration_ms={}", command, ms_since(start));
  return nlohmann::json{{"success", true},
                        {"source_count", sources.size()},
                        {"total_tracks", summary->total_tracks},
                        {"total_albums", summary->total_albums},
                        {"files_new_or_changed", summary->files_new_or_changed},
                        {"files_unchanged", summary->files_unchanged},
                        {"skipped_sources", summary->skipped_sources},
                        {"walk_errors", summary->walk_errors},
                        {"walk_outcome", summary->walk_outcome ? nlohmann::json(*summary->walk_outcome) : nullptr}};
}

Result<nlohmann::json> local_library_rescan_source(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                                   const std::string& id, const std::optional<std::string>& scan_path) {
  constexpr std::string_view command = "local_library_rescan_source";
  const auto start = Clock::now();
  CORVANE_LOG_DEBUG(kCommandsTarget, "entry command={}", command);
  auto listed = sources::read_sources_json();
  std::optional<sources::LibrarySource> found;
  if (listed) {
    for (const auto& source : *listed) {
      if (source.id == id) {
        found = source;
        break;
      }
    }
  }
  if (!found) return log_failure(command, start, "source " + id + " not found");
  if (auto cleared = source_walk_state::clear_source_walk_state(found->id); !cleared) {
    CORVANE_LOG_WARN(kCommandsTarget, "[library] clear walk state before manual rescan failed: {}",
                     cleared.error().message);
  }
  scan_orchestration::ScanSource source{found->id, found->path, std::nullopt};
  if (scan_path && !library_path_util::trim_unicode_whitespace(*scan_path).empty()) source.scan_path = *scan_path;
  auto slot = acquire_slot_after_finishing_scans(*core);
  if (!slot) return log_failure(command, start, slot.error().message);
  local::scanner::clear_scan_cancel(*core->scan_session);
  auto summary = scan_after_reply::run_scan_answering_at_terminal(
      core, std::move(*slot),
      [core, source](const local_core_adapter::ScanAnswerCallback& answer) {
        return run_orchestrator(core, {source}, true, "rescan task panicked: ", answer);
      },
      [core](const scan_orchestration::ScanSummary&) { finish_rescan_after_reply(*core); });
  if (!summary) return log_failure(command, start, summary.error().message);
  CORVANE_LOG_DEBUG(kCommandsTarget, "exit command={} duration_ms={}", command, ms_since(start));
  return nlohmann::json{{"success", true},
                        {"source_id", id},
                        {"total_tracks", summary->total_tracks},
                        {"total_albums", summary->total_albums},
                        {"files_new_or_changed", summary->files_new_or_changed}};
}

void local_library_cancel_scan(local_core_adapter::LocalCoreHandle& core) {
  if (scan_slot_held(core) || scan_session::library_scan_session_active(core)) {
    local::scanner::request_scan_cancel(*core.scan_session);
    // The page's own folder scan stops with it.
    core.folder_scan_cancel->request();
    CORVANE_LOG_INFO(kCommandsTarget, "[Scanner] cancellation requested");
    CORVANE_LOG_INFO(kCommandsTarget, "local library scan cancel requested");
    return;
  }
  local::scanner::warn_session::flush_scan_tag_warn_summaries((*core.scan_session).tag_warnings);
  local::scanner::reset_walk_progress_display(*core.scan_session);
  local::scanner::clear_scan_cancel(*core.scan_session);
  local::scan_skips::clear_active_scan_run_map(*core.scan_session);
  nlohmann::json payload = local_core_adapter::apply_scan_progress_contract_v1({{"phase", "cancelled"}, {"terminal", true}});
  CORVANE_LOG_INFO(kCommandsTarget, "local library scan cancel cleared idle scan state");
  emit_scan_progress_to_frontend(local_core_adapter::event_handle(core), *core.scan_session, core.emit_coalescer,
                                 std::move(payload));
}

}  // namespace corvane::local_library::commands
