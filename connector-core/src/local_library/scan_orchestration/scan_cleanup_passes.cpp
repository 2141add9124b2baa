#include "local_library/scan_orchestration/scan_cleanup_passes.hpp"

#include <exception>
#include <optional>

#include "corvane-local/artwork/repair.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/cover_passes/local_art_pass.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "local_library/upkeep/album_identity_repair.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "corvane-local/scanner/session.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {

std::string format_cleanup_panic(std::exception_ptr payload) {
  try {
    std::rethrow_exception(std::move(payload));
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("non-string panic payload");
  } catch (...) {
    return "non-string panic payload";
  }
}

bool run_post_scan_cleanup_pass(std::string_view pass_name, const std::function<void()>& pass) noexcept {
  try {
    pass();
    return true;
  } catch (...) {
    try {
      CORVANE_LOG_ERROR(kTarget, "[local-core] post-scan cleanup pass {} panicked, skipping: {}", pass_name,
                        format_cleanup_panic(std::current_exception()));
    } catch (...) {
    }
  }
  return false;
}

namespace {

// Where the catalogue stands for the passes: the change version, the file rows and the albums
// in scope, or none when that cannot be told (no change-log triggers, no stored version, a
// failed read), in which case the passes always run.
std::optional<std::string> catalogue_mark(const local::LocalLibrary& engine, const std::vector<std::int64_t>& scope) {
  auto reader = engine.read_connection();
  auto mark = local::catalog::catalogue_change_mark(*reader);
  if (!mark || !*mark) return std::nullopt;
  std::uint64_t scope_hash = 14695981039346656037ULL;  // FNV-1a over the ids in their order
  for (std::int64_t id : scope) {
    for (int shift = 0; shift < 64; shift += 8) {
      scope_hash = (scope_hash ^ ((static_cast<std::uint64_t>(id) >> shift) & 0xff)) * 1099511628211ULL;
    }
  }
  return **mark + "|" + std::to_string(scope.size()) + ":" + std::to_string(scope_hash);
}

std::optional<std::string> stored_mark(const local::LocalLibrary& engine) {
  auto reader = engine.read_connection();
  auto stored = local::catalog::read_meta_text(*reader, kCleanupPassesMark);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

void record_mark(const local::LocalLibrary& engine, const std::string& mark) {
  local::DbConnectionGuard db = engine.connection();
  auto stored = local::catalog::write_meta_value(*db, kCleanupPassesMark, mark);
  if (!stored) CORVANE_LOG_WARN(kTarget, "[library] post-scan passes mark not stored: {}", stored.error().message);
}

void forget_mark(const local::LocalLibrary& engine) {
  local::DbConnectionGuard db = engine.connection();
  (void)local::catalog::delete_meta_value(*db, kCleanupPassesMark);
}

}  // namespace

CleanupCounters run_post_scan_cleanup_passes(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                             const std::vector<std::int64_t>& scope, CleanupInputs inputs) {
  const auto started = std::chrono::steady_clock::now();
  CleanupCounters counters;
  // Taken before the passes: a write beside them (or by them) moves the catalogue past it, so
  // the next scan runs them again.
  const std::optional<std::string> mark = catalogue_mark(engine, scope);
  if (inputs.files_unchanged && mark && stored_mark(engine) == mark) {
    CORVANE_LOG_DEBUG(kTarget, "[library] post-scan passes skipped: catalogue unchanged since they last ran");
    counters.skipped = true;
    return counters;
  }
  bool clean = true;
  auto warn = [&clean](std::string_view line, const Error& error) {
    clean = false;
    CORVANE_LOG_WARN(kTarget, "{}{}", line, error.message);
  };
  auto pass = [&clean](std::string_view name, const std::function<void()>& body) {
    if (!run_post_scan_cleanup_pass(name, body)) clean = false;
  };
  pass("repair_va_misfiled_albums_scoped", [&] {
    if (scope.empty()) return;
    auto repaired = engine.repair_va_misfiled_albums_scoped(scope);
    if (!repaired) return warn("VA album-artist repair failed: ", repaired.error());
    if (*repaired != 0) CORVANE_LOG_INFO(kTarget, "repaired {} album(s) misfiled under Various Artists (scoped)", *repaired);
  });
  pass("merge_split_compilations", [&] {
    auto merged = engine.merge_split_compilations();
    if (!merged) return warn("compilation re-merge failed: ", merged.error());
    if (*merged != 0) CORVANE_LOG_INFO(kTarget, "merged {} split compilation album group(s)", *merged);
  });
  pass("split_multi_disc_albums_scoped", [&] {
    if (scope.empty()) return;
    auto split = engine.split_multi_disc_albums_scoped(scope);
    if (!split) return warn("multi-disc split failed: ", split.error());
    if (*split != 0) CORVANE_LOG_INFO(kTarget, "split {} multi-disc album(s) with overlapping track numbers", *split);
  });
  pass("repair_artwork_precedence_scoped", [&] {
    if (scope.empty()) return;
    auto repaired = engine.repair_artwork_precedence_scoped(scope);
    if (!repaired) return warn("artwork repair failed: ", repaired.error());
    if (repaired->repaired != 0 || repaired->reverted != 0) {
      CORVANE_LOG_INFO(kTarget, "[artwork] repaired n={} enrichment_overwrites_reverted={} (scoped, {} album(s))",
                       repaired->repaired, repaired->reverted, scope.size());
    }
  });
  pass("run_deferred_artwork_post_path_repair", [&] {
    if (auto repaired = local_library::local_art_pass::run_deferred_artwork_post_path_repair(core, true); !repaired) {
      clean = false;
      CORVANE_LOG_WARN(kTarget, "artwork post-path extraction repair failed: {}", repaired.error().message);
    }
  });
  pass("repair_split_album_rows", [&] {
    auto repaired = engine.repair_split_album_rows();
    if (!repaired) return warn("split-row repair failed: ", repaired.error());
    if (repaired->repaired != 0) {
      CORVANE_LOG_INFO(kTarget, "[artwork] split-row repaired n={} artist_photo_covers_cleared={} va_relabeled={}",
                       repaired->repaired, repaired->artist_photo_covers_cleared, repaired->va_relabeled);
    }
  });
  pass("repair_duplicate_files", [&] {
    if (inputs.files_unchanged) return;
    auto report = engine.repair_duplicate_files();
    if (!report) return warn("[library] dedupe repair failed: ", report.error());
    if (!report->track_merges.empty()) {
      std::vector<std::pair<std::int64_t, std::int64_t>> merges;
      for (const auto& merge : report->track_merges) merges.emplace_back(merge.duplicate_track_id, merge.keeper_track_id);
      if (auto repointed = local_library::commands::repoint_merged_track_stable_ids(core, merges); !repointed) {
        clean = false;
        CORVANE_LOG_WARN(kTarget, "[library] dedupe stable_id repoint failed: {}", repointed.error().message);
      }
    }
    if (report->files_removed == 0 && report->albums_recounted == 0) return;
    counters.files_removed = report->files_removed;
    for (const auto& change : report->album_count_deltas) {
      CORVANE_LOG_INFO(kTarget, "[library] dedupe album_id={} title={:?} tracks_before={} tracks_after={}",
                       change.album_id, change.title, change.tracks_before, change.tracks_after);
      diagnostic_log::log("info", "library", "dedupe album track count",
                          {{"album_id", change.album_id}, {"title", change.title},
                           {"tracks_before", change.tracks_before}, {"tracks_after", change.tracks_after}});
    }
  });
  pass("repair_duplicate_albums", [&] {
    startup_windows_album_rekey::run_post_scan_album_dedupe(core, engine, counters.albums_merged);
  });
  pass("backfill_aiff_format_extensions", [&] {
    auto changed = engine.backfill_aiff_format_extensions();
    if (!changed) return warn("[library] format backfill aiff failed: ", changed.error());
    if (*changed != 0) CORVANE_LOG_INFO(kTarget, "[library] format backfill aiff n={}", *changed);
  });
  pass("run_post_scan_orphan_cleanup", [&] {
    if (local_library::catalog_reset_priority::catalog_reset_latched(core)) {
      clean = false;
      return;
    }
    if (auto cleaned = local_library::bounded_writer::run_orphan_catalog_cleanup(core); !cleaned) {
      clean = false;
      CORVANE_LOG_WARN(kTarget, "[library] post-scan orphan cleanup failed: {}", cleaned.error().message);
    }
  });
  if (clean && mark) {
    record_mark(engine, *mark);
  } else {
    forget_mark(engine);
  }
  if (counters.files_removed != 0 || counters.albums_merged != 0) {
    CORVANE_LOG_INFO(kTarget, "[library] dedupe removed albums={} files={}", counters.albums_merged,
                     counters.files_removed);
  }
  core.scan_session->timings.enrich_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  return counters;
}

}  // namespace corvane::local_core_adapter
