// One folder scan run: start-of-scan recovery, the freshness decision, the bounded walk with
// batched ingest, the retry pass over timed-out directories, the zero-audio guard, the
// reconcile of files the walk did not confirm and the run's final row.

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/file_catalog.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/fs_walk.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_prep.hpp"
#include "corvane-local/scanner/timing.hpp"

namespace corvane::local {
namespace {

using tracing::Level;
constexpr std::string_view kTarget = "corvane_local::scanner";
constexpr std::chrono::seconds kHeartbeat{5};
// A probe (an embedded cover, else the folder's sidecar image) costs about 0.5 ms, and every
// album folder needs one. Where an album's ten files share a folder two threads keep ahead of
// the walk; where every folder holds one or two files (singles, compilations filed under each
// artist) every file needs a probe, and two threads held the walk to 4,000 files a second.
constexpr unsigned kWalkArtThreads = 4;
// The reconcile's writes wait out another writer for up to the sum of its back-offs
// (50 ms doubling to 2 s, eleven waits).
constexpr std::chrono::milliseconds kReconcileBusyWait{13'150};

std::uint64_t whole_secs_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

// Where the walk could not confirm what lies below: files there are not set aside.
struct UnconfirmedScopes {
  std::vector<std::string> roots;
  scanner::PathKeySet found_keys;
};

// The folder root as files are stored (canonical) when it differs from the configured text, so
// that walk paths can be compared with stored keys.
std::optional<std::string> canonical_root_text(const std::string& root) {
  auto canonical = io::run_with_timeout<std::string>(
      scanner::fs_walk::kWalkOpTimeout, [root]() -> Result<std::string> {
        std::error_code error;
        auto path = std::filesystem::canonical(root, error);
        if (error) return Error(error.message());
        return paths::canonical_path_key(paths::storage_path_string(path));
      });
  if (!canonical) return std::nullopt;
  const std::string given = paths::canonical_path_key(root);
  if (*canonical == given) return std::nullopt;
  return *canonical;
}

// The key as it reads below the canonical root, when that differs from the configured one.
std::optional<std::string> canonical_form(const std::string& key, const std::string& root_key,
                                          const std::optional<std::string>& canonical_root) {
  if (canonical_root && key.starts_with(root_key) &&
      (key.size() == root_key.size() || key[root_key.size()] == '/')) {
    return *canonical_root + key.substr(root_key.size());
  }
  return std::nullopt;
}

std::vector<std::string> both_forms(const std::string& key, const std::string& root_key,
                                    const std::optional<std::string>& canonical_root) {
  std::vector<std::string> forms{key};
  if (auto other = canonical_form(key, root_key, canonical_root)) forms.push_back(std::move(*other));
  return forms;
}

// The folder's sweep announcement is held back from the walk's start to its end, on every way
// out of the walk.
class SweepAnnouncementHeld {
 public:
  SweepAnnouncementHeld(const LocalLibrary& library, std::int64_t folder_id, std::int64_t scan_run_id)
      : library_(library), folder_id_(folder_id) {
    scanner::tags::hold_sweep_announcement_during_walk(folder_id, scan_run_id);
  }
  ~SweepAnnouncementHeld() {
    try {
      DbConnectionGuard db = library_.connection();
      if (auto released = scanner::tags::release_sweep_announcement_after_walk(*db, folder_id_); !released) {
        tracing::emit(Level::Warn, kTarget, "walk: folder sweep announcement check failed",
                      {{"folder_id", folder_id_}, {"error", released.error().message}});
      }
    } catch (const std::exception& error) {
      tracing::emit(Level::Warn, kTarget, "walk: folder sweep announcement check failed",
                    {{"folder_id", folder_id_}, {"error", error.what()}});
    }
  }
  SweepAnnouncementHeld(const SweepAnnouncementHeld&) = delete;
  SweepAnnouncementHeld& operator=(const SweepAnnouncementHeld&) = delete;

 private:
  const LocalLibrary& library_;
  std::int64_t folder_id_;
};

}  // namespace

Result<model::ScanRun> LocalLibrary::start_scan_for_orchestrator(std::int64_t folder_id,
                                                                 bool force_full_walk) const {
  return start_scan_with_relink_mode(folder_id, force_full_walk);
}

Result<model::ScanRun> LocalLibrary::start_scan_with_relink_mode(std::int64_t folder_id,
                                                                 bool force_full_walk) const {
  using namespace scanner;
  const std::vector<std::int64_t> folder_ids{folder_id};

  // ---- start-of-scan recovery ----
  tags::reset_folder_consensus_cache();
  (void)scan_skips::requeue_unresolved_tag_error_scan_skips_for_folders(*this, folder_ids);
  if (auto merged = content_relink::relink_orphaned_identities(*this, folder_id); !merged) {
    tracing::emit(Level::Warn, kTarget, "scan start: content-identity backfill failed",
                  {{"folder_id", folder_id}, {"error", merged.error().message}});
  } else if (*merged > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: content-identity backfill merged missing identities onto new paths",
                  {{"folder_id", folder_id}, {"relinked", *merged}});
  }
  auto recovered = enqueue_stranded_read_tags_recovery(folder_id);
  if (!recovered) return std::move(recovered).error();
  if (*recovered > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: recovery sweep enqueued read_tags for stranded file(s) without tag rows",
                  {{"folder_id", folder_id}, {"recovered", *recovered}});
  }
  auto requeued = requeue_orphaned_read_tags_recovery(folder_ids);
  if (!requeued) return std::move(requeued).error();
  if (*requeued > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: requeued orphaned read_tags job(s) from prior generation bump",
                  {{"folder_id", folder_id}, {"requeued", *requeued}});
  }

  // ---- folder lookup and freshness decision ----
  std::string root;
  {
    DbConnectionGuard db = connection();
    auto path = db->query_optional<std::string>(
        "SELECT path FROM folders WHERE id = ?1 AND enabled = 1", folder_id);
    if (!path) return std::move(path).error();
    if (!*path) return errors::folder_not_found(folder_id);
    root = std::move(**path);
  }
  std::optional<std::vector<std::filesystem::path>> changed_roots;
  if (!force_full_walk) {
    auto decision = freshness::evaluate_freshness(*this, folder_id, root);
    if (!decision) return std::move(decision).error();
    if (std::holds_alternative<freshness::Unchanged>(*decision)) {
      std::int64_t present = 0;
      {
        DbConnectionGuard db = connection();
        auto count = db->query_one<std::int64_t>(
            "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", folder_id);
        if (!count) return std::move(count).error();
        present = *count;
      }
      tracing::emit(Level::Info, kTarget,
                    "walk: skipped — source freshness unchanged (walk_outcome=freshness_unchanged)",
                    {{"folder_id", folder_id},
                     {"present_files", present},
                     {"walk_outcome", "freshness_unchanged"}});
      set_walk_phase("done");
      (void)freshness::touch_source_last_verified(*this, folder_id);
      return record_freshness_only_scan_run(folder_id, present);
    }
    if (auto* incremental = std::get_if<freshness::IncrementalWalk>(&*decision)) {
      changed_roots = std::move(incremental->subtree_roots);
      tracing::emit(Level::Info, kTarget, "walk: incremental — directory-tree diff found changed subtrees",
                    {{"folder_id", folder_id}, {"changed_subtrees", changed_roots->size()}});
    }
  }

  // ---- the run's row and the walk ----
  std::int64_t scan_run_id = 0;
  bool folder_had_rows = true;
  {
    DbConnectionGuard db = connection();
    if (auto inserted = db->execute(
            "INSERT INTO scan_runs(folder_id, started_at, status) VALUES (?1, ?2, 'running')",
            folder_id, scanner::now());
        !inserted) {
      return std::move(inserted).error();
    }
    scan_run_id = db->last_insert_rowid();
    auto had_rows = db->query_one<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM files WHERE folder_id = ?1)", folder_id);
    if (!had_rows) return std::move(had_rows).error();
    folder_had_rows = *had_rows != 0;
  }
  const SweepAnnouncementHeld held(*this, folder_id, scan_run_id);
  tracing::emit(Level::Info, kTarget, "walk: begin — opening batch transaction",
                {{"folder_id", folder_id}, {"root", root}, {"batch_size", 100}});

  set_walk_phase("walk");
  set_walk_current_path(root);
  set_walk_started_now();
  SeenKeys seen_keys;
  WALK_ENTRIES_SEEN.store(0);
  WALK_ISO_SKIPPED.store(0);
  WALK_AUDIO_FILES.store(0);
  const auto walk_started = std::chrono::steady_clock::now();
  PendingBatch pending;
  std::vector<std::filesystem::path> timed_out_dirs;
  walk_batch::WalkBatchRuntime runtime(interactive::scan_batch_limit(100));
  runtime.folder_had_rows = folder_had_rows;
  auto last_heartbeat = std::chrono::steady_clock::now();
  WalkCounters counters;
  bool cancelled = false;
  const std::string root_key = paths::canonical_path_key(root);
  const std::optional<std::string> canonical_root = canonical_root_text(root);
  UnconfirmedScopes unconfirmed;
  // Joined before the walk returns, on every way out.
  WalkArtWorkers art_workers(*this, kWalkArtThreads);

  auto handle_file = [&](fs_walk::WalkFile& file) -> Status {
    const std::string key = paths::canonical_path_key(paths::storage_path_string(file.path));
    unconfirmed.found_keys.insert(key);
    if (auto other = canonical_form(key, root_key, canonical_root)) unconfirmed.found_keys.insert(*other);
    return process_walk_audio_file(*this, root, file.path, KnownStatus{std::move(file.modified_at), file.size_bytes, std::move(file.resolved)},
                                   folder_id, scan_run_id, counters, seen_keys, pending, runtime,
                                   &art_workers);
  };
  auto note_unconfirmed = [&](const std::filesystem::path& path) {
    for (auto& form : both_forms(paths::canonical_path_key(paths::storage_path_string(path)),
                                 root_key, canonical_root)) {
      unconfirmed.roots.push_back(std::move(form));
    }
  };

  fs_walk::BoundedWalk walk =
      changed_roots ? fs_walk::BoundedWalk::with_subtree_roots(root, *changed_roots)
                    : fs_walk::BoundedWalk(root);
  while (auto item = walk.next()) {
    if (std::chrono::steady_clock::now() - last_heartbeat >= kHeartbeat) {
      tracing::emit(Level::Info, kTarget, "walk: heartbeat",
                    {{"path", walk_current_path()},
                     {"entries_seen", WALK_ENTRIES_SEEN.load()},
                     {"audio_files", WALK_AUDIO_FILES.load()},
                     {"batch_pending", pending.size()},
                     {"elapsed_secs", whole_secs_since(walk_started)}});
      last_heartbeat = std::chrono::steady_clock::now();
    }
    if (scan_cancel_requested()) {
      cancelled = true;
      break;
    }
    io::wait_while_catalog_reset_parked("walk_entry");
    if (scan_cancel_requested()) {
      cancelled = true;
      break;
    }
    WALK_ENTRIES_SEEN.fetch_add(1);
    if (auto* error = std::get_if<fs_walk::WalkError>(&*item)) {
      if (error->kind == fs_walk::WalkErrorKind::DirTimedOut) {
        record_dir_timeout_skip(*this, scan_run_id, error->path, error->detail, counters, timed_out_dirs);
      } else {
        ++counters.files_failed;
        note_unconfirmed(error->path);
        tracing::emit(Level::Warn, kTarget, "failed to walk entry",
                      {{"path", paths::storage_path_string(error->path)}, {"detail", error->detail}});
      }
    } else if (auto* dir = std::get_if<fs_walk::WalkDir>(&*item)) {
      const std::string shown = paths::storage_path_string(dir->path);
      set_walk_current_path(shown);
      if (tracing::enabled(Level::Debug)) tracing::emit(Level::Debug, kTarget, "walk: entering dir", {{"dir", shown}});
    } else if (auto ran = handle_file(std::get<fs_walk::WalkFile>(*item)); !ran) {
      return std::move(ran).error();
    }
  }

  // ---- retry pass over directories whose listing timed out ----
  if (!cancelled && !timed_out_dirs.empty()) {
    tracing::emit(Level::Info, kTarget, "walk: bounded dir-timeout retry pass",
                  {{"count", timed_out_dirs.size()}});
    for (const auto& dir : timed_out_dirs) {
      if (scan_cancel_requested()) {
        cancelled = true;
        break;
      }
      fs_walk::BoundedWalk retry(dir);
      bool completed = true;
      while (auto item = retry.next()) {
        if (scan_cancel_requested()) {
          cancelled = true;
          completed = false;
          break;
        }
        if (auto* error = std::get_if<fs_walk::WalkError>(&*item)) {
          if (error->kind == fs_walk::WalkErrorKind::DirTimedOut) {
            tracing::emit(Level::Warn, kTarget, "walk: dir retry still timed out",
                          {{"dir", paths::storage_path_string(dir)}, {"detail", error->detail}});
            completed = false;
            break;
          }
          ++counters.files_failed;
          note_unconfirmed(error->path);
          tracing::emit(Level::Warn, kTarget, "failed to walk entry during dir retry",
                        {{"path", paths::storage_path_string(error->path)}, {"detail", error->detail}});
        } else if (auto* entered = std::get_if<fs_walk::WalkDir>(&*item)) {
          set_walk_current_path(paths::storage_path_string(entered->path));
        } else if (auto ran = handle_file(std::get<fs_walk::WalkFile>(*item)); !ran) {
          return std::move(ran).error();
        }
      }
      if (completed) {
        (void)scan_skips::resolve_scan_skip_for_path(*this, paths::storage_path_string(dir));
        if (counters.dirs_skipped > std::numeric_limits<std::int64_t>::min()) --counters.dirs_skipped;
      } else {
        note_unconfirmed(dir);
      }
      if (cancelled) break;
    }
  }
  // Directories never retried (a cancelled run) stay unconfirmed as well.
  for (const auto& dir : timed_out_dirs) note_unconfirmed(dir);

  // ---- final batch ----
  set_walk_phase("commit");
  if (!pending.empty()) {
    tracing::emit(Level::Info, kTarget, "walk: committing partial final batch",
                  {{"batch_count", pending.size()},
                   {"files_found", counters.files_found},
                   {"label", "scan walk final batch"}});
    if (auto committed = commit_walk_file_batch(*this, folder_id, scan_run_id, pending, seen_keys,
                                                counters, "scan walk final batch", runtime, &art_workers);
        !committed) {
      return std::move(committed).error();
    }
  } else if (counters.files_found == 0) {
    tracing::emit(Level::Info, kTarget, "walk: committing empty batch (no audio files or all skipped)",
                  {{"files_found", counters.files_found}, {"label", "scan walk empty batch"}});
    if (auto committed = commit_walk_empty_batch(*this, "scan walk empty batch", runtime); !committed) {
      return std::move(committed).error();
    }
  }
  timing::note_profile_origin();
  timing::WALK_NS.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - walk_started)
          .count()));
  tracing::emit(Level::Info, kTarget, "walk: filesystem pass complete",
                {{"folder_id", folder_id},
                 {"files_found", counters.files_found},
                 {"added", counters.files_added},
                 {"updated", counters.files_updated},
                 {"skipped", counters.files_skipped},
                 {"failed", counters.files_failed},
                 {"elapsed_secs", whole_secs_since(walk_started)}});

  // ---- zero-audio guard ----
  std::int64_t prior_present = 0;
  {
    auto reader = read_connection();
    auto count = reader->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", folder_id);
    if (!count) return std::move(count).error();
    prior_present = *count;
  }
  if (prior_present > 0 && counters.files_found == 0) {
    tracing::emit(Level::Warn, kTarget,
                  "walk: zero audio files on populated folder — skipping reconcile to prevent mass-removal",
                  {{"folder_id", folder_id}, {"prior_present", prior_present}, {"root", root}});
    {
      DbConnectionGuard db = connection();
      if (auto updated = db->execute(
              "UPDATE scan_runs SET finished_at = ?2, status = 'cancelled', files_found = 0, "
              "files_added = ?3, files_updated = ?4, files_skipped = ?5, files_failed = ?6, "
              "files_removed = 0, dirs_skipped = ?7 WHERE id = ?1",
              scan_run_id, scanner::now(), counters.files_added, counters.files_updated,
              counters.files_skipped, counters.files_failed, counters.dirs_skipped);
          !updated) {
        return std::move(updated).error();
      }
    }
    set_walk_phase("done");
    tracing::emit(Level::Info, kTarget, "walk: finished",
                  {{"folder_id", folder_id},
                   {"scan_run_id", scan_run_id},
                   {"status", "cancelled"},
                   {"prior_present", prior_present}});
    auto row = latest_scan_run(scan_run_id);
    if (!row) return std::move(row).error();
    if (!*row) return errors::not_found("scan run", scan_run_id);
    return std::move(**row);
  }

  // ---- reconcile ----
  set_walk_phase("reconcile");
  set_walk_current_path(root);
  const bool incremental = changed_roots.has_value();
  std::vector<std::string> scope_roots;
  if (incremental) {
    for (const auto& changed : *changed_roots) {
      for (auto& form : both_forms(paths::canonical_path_key(paths::storage_path_string(changed)),
                                   root_key, canonical_root)) {
        scope_roots.push_back(std::move(form));
      }
    }
  }
  {
    auto pending_reads = pending_read_tags_file_count_for_folder_ids(folder_ids);
    tracing::emit(Level::Info, kTarget, "reconcile: begin — seen paths loaded from committed DB state",
                  {{"folder_id", folder_id},
                   {"files_found", counters.files_found},
                   {"committed_present", seen_keys.size()},
                   {"incremental", incremental},
                   {"pending_read_tags", pending_reads ? *pending_reads : 0}});
  }
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  {
    auto reader = read_connection();
    auto statement = reader->prepare(
        "SELECT id, COALESCE(NULLIF(path_key, ''), absolute_path) FROM files "
        "WHERE folder_id = ?1 AND status != 'missing'");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(folder_id); !bound) return std::move(bound).error();
    for (;;) {
      auto has_row = statement->step();
      if (!has_row) return std::move(has_row).error();
      if (!*has_row) break;
      const std::int64_t id = statement->get_int64(0);
      // Most rows are confirmed: only a candidate's key is copied out of the row.
      const std::string_view key = statement->get_text_view(1);
      // A row is confirmed when this walk committed its file or at least saw it on disk; rows
      // below a directory the walk could not read are left alone.
      if (seen_keys.contains(key) || unconfirmed.found_keys.contains(key)) continue;
      if (!unconfirmed.roots.empty() && change_detection::path_in_subtree_scope(key, unconfirmed.roots)) {
        continue;
      }
      if (incremental && !change_detection::path_in_subtree_scope(key, scope_roots)) continue;
      candidates.emplace_back(id, std::string(key));
    }
  }
  const std::uint64_t total = candidates.size();
  WALK_ENTRIES_SEEN.store(0);
  WALK_AUDIO_FILES.store(total);
  const bool suppress_set_aside = counters.files_found == 0 && total != 0;
  if (suppress_set_aside) {
    tracing::emit(Level::Warn, kTarget,
                  "reconcile: skipping missing set-aside — walk found 0 files on populated source "
                  "(likely offline/hollow mount)",
                  {{"folder_id", folder_id}, {"missing", total}});
  }
  const auto reconcile_started = std::chrono::steady_clock::now();
  auto reconcile_heartbeat = reconcile_started;
  std::uint64_t processed = 0;
  const std::size_t chunk_size = std::max<std::uint64_t>(interactive::scan_batch_limit(100), 1);
  for (std::size_t start = 0, index = 0; start < candidates.size(); start += chunk_size, ++index) {
    const std::size_t end = std::min(candidates.size(), start + chunk_size);
    if (scan_cancel_requested()) {
      cancelled = true;
      break;
    }
    if (std::chrono::steady_clock::now() - reconcile_heartbeat >= kHeartbeat) {
      tracing::emit(Level::Info, kTarget, "reconcile: heartbeat",
                    {{"folder_id", folder_id},
                     {"processed", processed},
                     {"total", total},
                     {"removed", counters.files_removed},
                     {"batch_index", index},
                     {"elapsed_secs", whole_secs_since(reconcile_started)}});
      reconcile_heartbeat = std::chrono::steady_clock::now();
    }
    io::wait_while_catalog_reset_parked("walk_reconcile");
    if (scan_cancel_requested()) {
      cancelled = true;
      break;
    }
    DbConnectionGuard db = connection();
    (void)db->set_busy_timeout(kReconcileBusyWait);
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    if (!suppress_set_aside) {
      for (std::size_t i = start; i < end; ++i) {
        if (auto set_aside = set_aside_missing_file_on_connection(*db, candidates[i].first,
                                                                  candidates[i].second, "walk_reconcile");
            !set_aside) {
          return std::move(set_aside).error();
        }
        ++counters.files_removed;
      }
    }
    if (auto committed = commit_scan_batch(std::move(*transaction), "reconcile batch " + std::to_string(index + 1));
        !committed) {
      return std::move(committed).error();
    }
    interactive::yield_for_interactive();
    processed += end - start;
    WALK_ENTRIES_SEEN.store(processed);
    tracing::emit(Level::Info, kTarget, "reconcile: batch committed",
                  {{"folder_id", folder_id},
                   {"batch", index + 1},
                   {"batch_size", end - start},
                   {"processed", processed},
                   {"total", total},
                   {"removed", counters.files_removed}});
  }

  // ---- final update ----
  const auto status_for = [&](bool is_cancelled) -> std::string {
    if (is_cancelled) return "cancelled";
    return counters.dirs_skipped > 0 ? "incomplete" : "complete";
  };
  const std::string status = status_for(cancelled || scan_cancel_requested());
  {
    DbConnectionGuard db = connection();
    (void)db->set_busy_timeout(kReconcileBusyWait);
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    if (auto updated = db->execute(
            "UPDATE scan_runs SET finished_at = ?2, status = ?9, files_found = ?3, files_added = ?4, "
            "files_updated = ?5, files_skipped = ?6, files_failed = ?7, files_removed = ?8, "
            "dirs_skipped = ?10 WHERE id = ?1",
            scan_run_id, scanner::now(), counters.files_found, counters.files_added,
            counters.files_updated, counters.files_skipped, counters.files_failed,
            counters.files_removed, status, counters.dirs_skipped);
        !updated) {
      return std::move(updated).error();
    }
    if (auto committed = commit_scan_batch(std::move(*transaction), "reconcile scan_runs"); !committed) {
      return std::move(committed).error();
    }
    tracing::emit(Level::Info, kTarget, "reconcile: committed",
                  {{"folder_id", folder_id},
                   {"removed", counters.files_removed},
                   {"processed", processed},
                   {"total", total},
                   {"elapsed_secs", whole_secs_since(reconcile_started)}});
  }
  if (!cancelled) {
    if (auto merged = content_relink::relink_orphaned_identities(*this, folder_id); !merged) {
      tracing::emit(Level::Warn, kTarget, "reconcile: content-identity backfill failed",
                    {{"folder_id", folder_id}, {"error", merged.error().message}});
    } else if (*merged > 0) {
      tracing::emit(Level::Info, kTarget,
                    "reconcile: content-identity backfill merged missing identities onto new paths",
                    {{"folder_id", folder_id}, {"relinked", *merged}});
    }
  }
  set_walk_phase("done");
  tracing::emit(Level::Info, kTarget, "walk: finished",
                {{"folder_id", folder_id},
                 {"scan_run_id", scan_run_id},
                 {"status", status_for(cancelled)},
                 {"dirs_skipped", counters.dirs_skipped}});
  if (counters.dirs_skipped > 0) {
    tracing::emit(Level::Warn, kTarget, "walk: incomplete — fingerprint snapshot withheld until a complete walk",
                  {{"folder_id", folder_id}, {"dirs_skipped", counters.dirs_skipped}});
  }
  auto row = latest_scan_run(scan_run_id);
  if (!row) return std::move(row).error();
  if (!*row) return errors::not_found("scan run", scan_run_id);
  return std::move(**row);
}

}  // namespace corvane::local
