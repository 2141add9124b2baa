#include "local_library/upkeep/startup_windows_album_rekey.hpp"

#include <cmath>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane-local/library.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/upkeep/album_identity_repair.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::startup_windows_album_rekey {
namespace {

namespace progress = local_library::album_identity_repair_progress;
using local_core_adapter::catalog_changed_signal::signal_catalog_changed;
constexpr std::string_view kTarget = "corvane_connector_core::startup_windows_album_rekey";

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json optional_number(std::optional<std::uint32_t> value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void emit_rekey_diagnostic(std::string_view phase, std::optional<std::uint32_t> rows_to_check,
                           std::optional<std::uint32_t> rows_rekeyed, std::optional<std::uint32_t> albums_merged,
                           std::optional<std::string_view> detail) {
  diagnostic_log::log("info", "library", "startup windows album folder re-key",
                      {{"phase", std::string(phase)},
                       {"reason", std::string(kReason)},
                       {"rows_to_check", optional_number(rows_to_check)},
                       {"rows_rekeyed", optional_number(rows_rekeyed)},
                       {"albums_merged", optional_number(albums_merged)},
                       {"detail", detail ? nlohmann::json(std::string(*detail)) : nlohmann::json(nullptr)}});
}

void record_progress(local_core_adapter::LocalCoreHandle& core, std::uint32_t rows_done, std::uint32_t rows_total,
                     std::uint32_t albums_merged) {
  progress::Progress& state = core.identity_repair;
  state.rows_total.exchange(rows_total);
  state.rows_done.exchange(rows_done);
  state.albums_merged.exchange(albums_merged);
  if (rows_done > 0 && rows_done % 5000 == 0) signal_catalog_changed(core, "identity_repair_progress");
}

bool runs_all_ended(const local_core_adapter::LocalCoreHandle& core) {
  return core.identity_repair.runs_ended.load() >= core.identity_repair.runs_spawned.load();
}

void spawn(local_core_adapter::LocalCoreHandle& core) {
  core.identity_repair.runs_spawned.fetch_add(1);
  // One of the handle's own tasks, so the handle outlives it.
  const Status started = core.tasks.spawn("album-rekey", [&core](std::stop_token stop) {
    if (!stop.stop_requested()) run(core, stop);
    core.identity_repair.runs_ended.fetch_add(1);
  });
  if (!started) {
    core.identity_repair.runs_ended.fetch_add(1);
    // The start-up goes on without the re-key; the next start tries again.
    CORVANE_LOG_WARN(kTarget, "[library] startup windows album folder re-key not started: {}", started.error().message);
  }
}

void run(local_core_adapter::LocalCoreHandle& core, const std::stop_token& stop) {
  auto engine = local_core_adapter::local_core(core);
  if (!engine) {
    const std::string reason = "catalog unavailable: " + engine.error().message;
    CORVANE_LOG_WARN(kTarget, "[library] startup windows album folder re-key skipped — {}", reason);
    emit_rekey_diagnostic("skipped", std::nullopt, std::nullopt, std::nullopt, reason);
    return;
  }
  const local::LocalLibrary& library = **engine;
  if (library.is_read_only()) {
    CORVANE_LOG_INFO(kTarget, "[library] startup windows album folder re-key skipped — {}", "library migration pending");
    emit_rekey_diagnostic("skipped", std::nullopt, std::nullopt, std::nullopt, "library migration pending");
    return;
  }
  auto plan = library.plan_startup_album_identity_repair();
  if (!plan) {
    const std::string reason = "plan failed: " + plan.error().message;
    CORVANE_LOG_WARN(kTarget, "[library] startup windows album folder re-key failed: {}", reason);
    emit_rekey_diagnostic("failed", std::nullopt, std::nullopt, std::nullopt, reason);
    return;
  }
  using local::scanner::dedupe::StartupRekeyMode;
  if (plan->mode == StartupRekeyMode::NoWork) {
    CORVANE_LOG_INFO(kTarget,
                     "[library] startup windows album folder re-key skipped — no poison rows and Windows "
                     "one-album-per-track heuristic false");
    emit_rekey_diagnostic("skipped", 0, 0, 0, "no_work");
    return;
  }
  const std::uint32_t rows = plan->rows_to_check;
  const std::string mode(local::scanner::dedupe::startup_rekey_mode_name(plan->mode));
  CORVANE_LOG_INFO(kTarget, "[library] startup windows album folder re-key started: mode={} rows_to_check={}", mode, rows);
  emit_rekey_diagnostic("started", rows, std::nullopt, std::nullopt, mode);
  progress::Progress& state = core.identity_repair;
  state.rows_total.exchange(rows);
  state.rows_done.exchange(0);
  state.albums_merged.exchange(0);
  state.active.exchange(true);
  signal_catalog_changed(core, "identity_repair_started");
  auto report = local::scanner::dedupe::run_startup_album_identity_repair(
      library, rows, plan->mode == StartupRekeyMode::WindowsHeuristicFullBackfill,
      [&core](std::uint32_t rows_done, std::uint32_t rows_total, std::uint32_t albums_merged) {
        record_progress(core, rows_done, rows_total, albums_merged);
      },
      stop);
  state.active.exchange(false);
  signal_catalog_changed(core, "identity_repair_finished");
  if (!report) {
    CORVANE_LOG_WARN(kTarget, "[library] startup windows album folder re-key failed: {}", report.error().message);
    emit_rekey_diagnostic("failed", rows, std::nullopt, std::nullopt, report.error().message);
    return;
  }
  if (report->stopped) {
    CORVANE_LOG_INFO(kTarget,
                     "[library] startup windows album folder re-key stopped: rows_rekeyed={} albums_merged={}; the "
                     "next start goes on",
                     report->rows_rekeyed, report->albums_merged);
  } else {
    CORVANE_LOG_INFO(kTarget, "[library] startup windows album folder re-key finished: rows_rekeyed={} albums_merged={}",
                     report->rows_rekeyed, report->albums_merged);
    emit_rekey_diagnostic("finished", rows, report->rows_rekeyed, report->albums_merged, std::nullopt);
  }
  // Albums merged before a stop are committed: their stable ids are repointed all the same.
  if (auto finished = local_library::album_identity_repair::finish_album_identity_repair(core, kReason, *report); !finished) {
    CORVANE_LOG_WARN(kTarget, "[library] startup windows album folder re-key finish failed: {}", finished.error().message);
  }
}

void run_post_scan_album_dedupe(local_core_adapter::LocalCoreHandle& core, const local::LocalLibrary& engine,
                                std::uint32_t& albums_merged) {
  auto report = engine.repair_duplicate_albums();
  if (!report) {
    CORVANE_LOG_WARN(kTarget, "[library] album dedupe repair failed: {}", report.error().message);
    return;
  }
  if (report->albums_merged == 0 && report->rows_rekeyed == 0) return;
  albums_merged = report->albums_merged;
  CORVANE_LOG_INFO(kTarget, "[library] album dedupe: rows_rekeyed={} albums_merged={}", report->rows_rekeyed,
                   report->albums_merged);
  if (auto finished = local_library::album_identity_repair::finish_album_identity_repair(core, local_library::album_identity_repair::kPostScanAlbumDedupe, *report);
      !finished) {
    CORVANE_LOG_WARN(kTarget, "[library] album dedupe identity repair finish failed: {}", finished.error().message);
  }
}

void emit_scan_per_file_profile_if_due(local::scanner::ScanSession& session) noexcept {
  try {
    namespace timing = local::scanner::timing;
    std::optional<std::string> line = timing::take_scan_per_file_profile_log_if_due(session);
    if (!line) return;
    CORVANE_LOG_INFO(kTarget, "{}", *line);
    const timing::ScanPerFileProfile profile = timing::scan_per_file_profile(session);
    diagnostic_log::log("info", "library", "scan_per_file_profile",
                        {{"files", profile.files},
                         {"files_per_second", finite_or_null(profile.files_per_sec)},
                         {"tag_read_ms_per_file", finite_or_null(profile.tag_read_ms_per_file)},
                         {"db_write_ms_per_file", finite_or_null(profile.db_write_ms_per_file)},
                         {"art_inline_ms_per_file", finite_or_null(profile.art_inline_ms_per_file)},
                         {"materialize_ms_per_file", finite_or_null(profile.materialize_ms_per_file)},
                         {"target_files_per_second", 50.0}});
  } catch (...) {
    // A profile line is diagnostics only.
  }
}

}  // namespace corvane::startup_windows_album_rekey
