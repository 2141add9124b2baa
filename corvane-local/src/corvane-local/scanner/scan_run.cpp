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
#include "corvane-local/scanner/recovery_mark.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_batch_writer.hpp"
#include "corvane-local/scanner/walk_ingest.hpp"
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
  std::uint64_t unread_entries = 0;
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
    library_.inner()->folder_gate.hold_sweep_announcement_during_walk(folder_id, scan_run_id);
  }
  ~SweepAnnouncementHeld() {
    try {
      DbConnectionGuard db = library_.connection();
      if (auto released = library_.inner()->folder_gate.release_sweep_announcement_after_walk(*db, folder_id_); !released) {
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

// The stranded-file sweep and the orphaned tag-read requeue, unless the folder's stored mark says
// they found nothing since the last write that could give them work. The mark is stored before
// they look, so a write between their reads and the mark deletes it; anything they find drops it.
Status recover_read_tags_unless_marked_clear(const LocalLibrary& library, std::int64_t folder_id,
                                             const std::vector<std::int64_t>& folder_ids) {
  using namespace scanner;
  bool marked = false;
  {
    DbConnectionGuard db = library.connection();
    if (auto clear = recovery_mark::folders_clear(*db, folder_ids); clear && *clear) return {};
    marked = recovery_mark::note_folder_clear(*db, folder_id).ok();
  }
  bool found = true;
  struct ForgetUnlessClear {
    const LocalLibrary& library;
    const bool& marked;
    const bool& found;
    ~ForgetUnlessClear() {
      if (!marked || !found) return;
      DbConnectionGuard db = library.connection();
      (void)recovery_mark::forget(*db);
    }
  } forget_unless_clear{library, marked, found};
  auto recovered = library.enqueue_stranded_read_tags_recovery(folder_id);
  if (!recovered) return std::move(recovered).error();
  if (*recovered > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: recovery sweep enqueued read_tags for stranded file(s) without tag rows",
                  {{"folder_id", folder_id}, {"recovered", *recovered}});
  }
  auto requeued = library.requeue_orphaned_read_tags_recovery(folder_ids);
  if (!requeued) return std::move(requeued).error();
  if (*requeued > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: requeued orphaned read_tags job(s) from prior generation bump",
                  {{"folder_id", folder_id}, {"requeued", *requeued}});
  }
  found = *recovered > 0 || *requeued > 0;
  return {};
}

// Start-of-scan recovery: skipped tag errors queued again, identities of moved files relinked,
// stranded and orphaned tag reads queued again.
Status recover_at_scan_start(const LocalLibrary& library, std::int64_t folder_id,
                             const std::vector<std::int64_t>& folder_ids) {
  using namespace scanner;
  library.inner()->folder_gate.reset_folder_consensus_cache();
  (void)scan_skips::requeue_unresolved_tag_error_scan_skips_for_folders(library, folder_ids);
  if (auto merged = content_relink::relink_orphaned_identities(library, folder_id); !merged) {
    tracing::emit(Level::Warn, kTarget, "scan start: content-identity backfill failed",
                  {{"folder_id", folder_id}, {"error", merged.error().message}});
  } else if (*merged > 0) {
    tracing::emit(Level::Info, kTarget,
                  "scan start: content-identity backfill merged missing identities onto new paths",
                  {{"folder_id", folder_id}, {"relinked", *merged}});
  }
  return recover_read_tags_unless_marked_clear(library, folder_id, folder_ids);
}

Result<std::string> enabled_folder_root(const LocalLibrary& library, std::int64_t folder_id) {
  DbConnectionGuard db = library.connection();
  auto path = db->query_optional<std::string>(
      "SELECT path FROM folders WHERE id = ?1 AND enabled = 1", folder_id);
  if (!path) return std::move(path).error();
  if (!*path) return errors::folder_not_found(folder_id);
  return std::move(**path);
}

// The source is as it was at its last verified walk: the run is recorded without a walk.
Result<model::ScanRun> finish_unchanged_source(const LocalLibrary& library, std::int64_t folder_id) {
  using namespace scanner;
  std::int64_t present = 0;
  {
    DbConnectionGuard db = library.connection();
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
  set_walk_phase(library.scan_session(), "done");
  (void)freshness::touch_source_last_verified(library, folder_id);
  auto run = library.record_freshness_only_scan_run(folder_id, present);
  if (run) run->walked = false;
  return run;
}

// The subtrees an incremental walk visits; none for a whole walk.
std::optional<std::vector<std::filesystem::path>> changed_subtree_roots(
    std::int64_t folder_id, scanner::freshness::FreshnessDecision& decision) {
  auto* incremental = std::get_if<scanner::freshness::IncrementalWalk>(&decision);
  if (incremental == nullptr) return std::nullopt;
  std::optional<std::vector<std::filesystem::path>> changed_roots = std::move(incremental->subtree_roots);
  tracing::emit(Level::Info, kTarget, "walk: incremental — directory-tree diff found changed subtrees",
                {{"folder_id", folder_id}, {"changed_subtrees", changed_roots->size()}});
  return changed_roots;
}

struct OpenedScanRun {
  std::int64_t id = 0;
  bool folder_had_rows = true;
};

Result<OpenedScanRun> insert_running_scan_run(const LocalLibrary& library, std::int64_t folder_id) {
  OpenedScanRun opened;
  DbConnectionGuard db = library.connection();
  if (auto inserted = db->execute(
          "INSERT INTO scan_runs(folder_id, started_at, status) VALUES (?1, ?2, 'running')",
          folder_id, scanner::now());
      !inserted) {
    return std::move(inserted).error();
  }
  opened.id = db->last_insert_rowid();
  auto had_rows = db->query_one<std::int64_t>(
      "SELECT EXISTS (SELECT 1 FROM files WHERE folder_id = ?1)", folder_id);
  if (!had_rows) return std::move(had_rows).error();
  opened.folder_had_rows = *had_rows != 0;
  return opened;
}

void reset_walk_progress(scanner::ScanSession& session, const std::string& root) {
  using namespace scanner;
  set_walk_phase(session, "walk");
  set_walk_current_path(session, root);
  set_walk_started_now(session);
  session.walk_entries_seen.store(0);
  session.walk_iso_skipped.store(0);
  session.walk_audio_files.store(0);
}

// The walk's batch sizing for a folder that had rows when the walk began, or had none.
scanner::walk_batch::WalkBatchRuntime sizing_with_rows(scanner::walk_batch::WalkBatchRuntime sizing,
                                                       bool folder_had_rows) {
  sizing.folder_had_rows = folder_had_rows;
  return sizing;
}

// What the walk, its retry pass, the reconcile and the run's final row share.
struct ScanRunState {
  ScanRunState(const LocalLibrary& owner, std::int64_t folder, std::int64_t run_id, std::string folder_root,
               std::optional<std::vector<std::filesystem::path>> changed, bool folder_had_rows)
      : library(owner),
        folder_id(folder),
        scan_run_id(run_id),
        root(std::move(folder_root)),
        changed_roots(std::move(changed)),
        runtime(interactive::scan_batch_limit(owner.scan_session().interactive,
                                              scanner::walk_batch::walk_batch_files(folder_had_rows))),
        root_key(paths::canonical_path_key(root)),
        canonical_root(canonical_root_text(root)),
        art_workers(owner, kWalkArtThreads),
        ingest(scanner::WalkIngest::for_walk(owner, folder, run_id, root, folder_had_rows)),
        writer(sizing_with_rows(runtime, folder_had_rows),
               ingest ? scanner::WalkBatchWriter::Prepare([this](scanner::PendingBatch& batch) { ingest->prepare(batch); })
                      : scanner::WalkBatchWriter::Prepare(),
               [this](scanner::PendingBatch& batch, scanner::WalkCounters& commits,
                      scanner::walk_batch::WalkBatchRuntime& sizing, std::string_view label) {
                 if (ingest) return ingest->commit(batch, seen_keys, commits, sizing, label);
                 return scanner::commit_walk_file_batch(library, folder_id, scan_run_id, batch, seen_keys, commits,
                                                        label, sizing, &art_workers);
               }) {
    runtime.folder_had_rows = folder_had_rows;
  }


  const LocalLibrary& library;
  const std::int64_t folder_id;
  const std::int64_t scan_run_id;
  const std::string root;
  const std::optional<std::vector<std::filesystem::path>> changed_roots;
  scanner::SeenKeys seen_keys;
  const std::chrono::steady_clock::time_point walk_started = std::chrono::steady_clock::now();
  scanner::PendingBatch pending;
  std::vector<std::filesystem::path> timed_out_dirs;
  scanner::walk_batch::WalkBatchRuntime runtime;
  std::chrono::steady_clock::time_point last_heartbeat = std::chrono::steady_clock::now();
  scanner::WalkCounters counters;
  bool cancelled = false;
  const std::string root_key;
  const std::optional<std::string> canonical_root;
  UnconfirmedScopes unconfirmed;
  // Joined before the walk returns, on every way out.
  scanner::WalkArtWorkers art_workers;
  // A first walk's files written with their tags; its reads outlive the writer's commits.
  std::unique_ptr<scanner::WalkIngest> ingest;
  // Commits the walk's batches (seen_keys is its own until finish()); joined before the probes'
  // threads, whose results its commits wait for.
  scanner::WalkBatchWriter writer;
};

void note_unconfirmed(ScanRunState& run, const std::filesystem::path& path) {
  ++run.unconfirmed.unread_entries;
  for (auto& form : both_forms(paths::canonical_path_key(paths::storage_path_string(path)),
                               run.root_key, run.canonical_root)) {
    run.unconfirmed.roots.push_back(std::move(form));
  }
}

Status ingest_walk_file(ScanRunState& run, scanner::fs_walk::WalkFile& file) {
  const std::string key = paths::canonical_path_key(paths::storage_path_string(file.path));
  run.unconfirmed.found_keys.insert(key);
  if (auto other = canonical_form(key, run.root_key, run.canonical_root)) run.unconfirmed.found_keys.insert(*other);
  return scanner::process_walk_audio_file(
      run.library, run.root, file.path,
      scanner::KnownStatus{std::move(file.modified_at), file.size_bytes, std::move(file.resolved),
                           std::move(file.folder_names)},
      run.folder_id,
      run.scan_run_id, run.counters, run.seen_keys, run.pending, run.runtime, &run.art_workers, &run.writer,
      run.ingest.get());
}

// A first walk that writes its files with their tags hands a full batch over where a directory
// begins, so that the folder album consensus finds every file of a batch's directories in it.
Status hand_over_full_batch_at_directory(ScanRunState& run) {
  if (!run.ingest) return {};
  const std::size_t limit = run.runtime.effective_limit();
  if (run.pending.size() < limit) return {};
  tracing::emit(Level::Info, kTarget, "walk: committing full batch",
                {{"batch_count", run.pending.size()}, {"batch_limit", limit}, {"label", "scan walk batch"}});
  run.art_workers.wake();
  return run.writer.hand_over(run.pending, run.runtime, "scan walk batch");
}

void emit_walk_heartbeat_if_due(ScanRunState& run) {
  using namespace scanner;
  if (std::chrono::steady_clock::now() - run.last_heartbeat < kHeartbeat) return;
  tracing::emit(Level::Info, kTarget, "walk: heartbeat",
                {{"path", walk_current_path(run.library.scan_session())},
                 {"entries_seen", run.library.scan_session().walk_entries_seen.load()},
                 {"audio_files", run.library.scan_session().walk_audio_files.load()},
                 {"batch_pending", run.pending.size()},
                 {"elapsed_secs", whole_secs_since(run.walk_started)}});
  run.last_heartbeat = std::chrono::steady_clock::now();
}

// Whether the run stops before the next entry: cancelled, also after waiting out a catalogue reset.
bool cancelled_before_entry(ScanRunState& run, std::string_view parked_label) {
  if (scanner::scan_cancel_requested(run.library.scan_session())) {
    run.cancelled = true;
    return true;
  }
  io::wait_while_catalog_reset_parked(run.library.scan_session(), parked_label);
  if (scanner::scan_cancel_requested(run.library.scan_session())) {
    run.cancelled = true;
    return true;
  }
  return false;
}

void note_walk_error(ScanRunState& run, const scanner::fs_walk::WalkError& error) {
  using namespace scanner;
  if (error.kind == fs_walk::WalkErrorKind::DirTimedOut) {
    record_dir_timeout_skip(run.library, run.scan_run_id, error.path, error.detail, run.counters, run.timed_out_dirs);
    return;
  }
  ++run.counters.files_failed;
  note_unconfirmed(run, error.path);
  tracing::emit(Level::Warn, kTarget, "failed to walk entry",
                {{"path", paths::storage_path_string(error.path)}, {"detail", error.detail}});
}

// The bounded walk over the folder, or over its changed subtrees, with batched ingest;
// directories whose listing timed out are kept for the retry pass.
Status walk_folder(ScanRunState& run) {
  using namespace scanner;
  fs_walk::CancelFlag cancel = shared_cancel_flag(run.library.inner()->scan_session);
  fs_walk::BoundedWalk walk =
      run.changed_roots ? fs_walk::BoundedWalk::with_subtree_roots(run.root, *run.changed_roots, std::move(cancel))
                        : fs_walk::BoundedWalk(run.root, std::move(cancel));
  while (auto item = walk.next()) {
    emit_walk_heartbeat_if_due(run);
    if (cancelled_before_entry(run, "walk_entry")) break;
    run.library.scan_session().walk_entries_seen.fetch_add(1);
    if (auto* error = std::get_if<fs_walk::WalkError>(&*item)) {
      note_walk_error(run, *error);
    } else if (auto* dir = std::get_if<fs_walk::WalkDir>(&*item)) {
      if (auto handed = hand_over_full_batch_at_directory(run); !handed) return handed;
      const std::string shown = paths::storage_path_string(dir->path);
      set_walk_current_path(run.library.scan_session(), shown);
      if (tracing::enabled(Level::Debug)) tracing::emit(Level::Debug, kTarget, "walk: entering dir", {{"dir", shown}});
    } else if (auto ran = ingest_walk_file(run, std::get<fs_walk::WalkFile>(*item)); !ran) {
      return std::move(ran).error();
    }
  }
  return {};
}

// One timed-out directory walked again; whether its listing completed this time.
Result<bool> retry_timed_out_dir(ScanRunState& run, const std::filesystem::path& dir) {
  using namespace scanner;
  fs_walk::BoundedWalk retry(dir, shared_cancel_flag(run.library.inner()->scan_session));
  while (auto item = retry.next()) {
    if (scan_cancel_requested(run.library.scan_session())) {
      run.cancelled = true;
      return false;
    }
    if (auto* error = std::get_if<fs_walk::WalkError>(&*item)) {
      if (error->kind == fs_walk::WalkErrorKind::DirTimedOut) {
        tracing::emit(Level::Warn, kTarget, "walk: dir retry still timed out",
                      {{"dir", paths::storage_path_string(dir)}, {"detail", error->detail}});
        return false;
      }
      ++run.counters.files_failed;
      note_unconfirmed(run, error->path);
      tracing::emit(Level::Warn, kTarget, "failed to walk entry during dir retry",
                    {{"path", paths::storage_path_string(error->path)}, {"detail", error->detail}});
    } else if (auto* entered = std::get_if<fs_walk::WalkDir>(&*item)) {
      if (auto handed = hand_over_full_batch_at_directory(run); !handed) return std::move(handed).error();
      set_walk_current_path(run.library.scan_session(), paths::storage_path_string(entered->path));
    } else if (auto ran = ingest_walk_file(run, std::get<fs_walk::WalkFile>(*item)); !ran) {
      return std::move(ran).error();
    }
  }
  return true;
}

// The retry pass over directories whose listing timed out during the walk.
Status retry_timed_out_dirs(ScanRunState& run) {
  using namespace scanner;
  if (run.cancelled || run.timed_out_dirs.empty()) return {};
  tracing::emit(Level::Info, kTarget, "walk: bounded dir-timeout retry pass",
                {{"count", run.timed_out_dirs.size()}});
  for (const auto& dir : run.timed_out_dirs) {
    if (scan_cancel_requested(run.library.scan_session())) {
      run.cancelled = true;
      break;
    }
    auto completed = retry_timed_out_dir(run, dir);
    if (!completed) return std::move(completed).error();
    if (*completed) {
      (void)scan_skips::resolve_scan_skip_for_path(run.library, paths::storage_path_string(dir));
      if (run.counters.dirs_skipped > std::numeric_limits<std::int64_t>::min()) --run.counters.dirs_skipped;
    } else {
      note_unconfirmed(run, dir);
    }
    if (run.cancelled) break;
  }
  return {};
}

Status commit_final_batch(ScanRunState& run) {
  using namespace scanner;
  set_walk_phase(run.library.scan_session(), "commit");
  if (!run.pending.empty()) {
    tracing::emit(Level::Info, kTarget, "walk: committing partial final batch",
                  {{"batch_count", run.pending.size()},
                   {"files_found", run.counters.files_found},
                   {"label", "scan walk final batch"}});
  }
  run.art_workers.wake();
  WalkBatchWriter::Finished written = run.writer.finish(run.pending, "scan walk final batch");
  add_commit_counters(run.counters, written.counters);
  run.runtime = written.runtime;
  if (!written.status) return written.status;
  if (run.ingest) {
    if (auto finished = run.ingest->finish(run.seen_keys, run.counters, run.runtime); !finished) return finished;
  }
  if (run.counters.files_found == 0) {
    tracing::emit(Level::Info, kTarget, "walk: committing empty batch (no audio files or all skipped)",
                  {{"files_found", run.counters.files_found}, {"label", "scan walk empty batch"}});
    return commit_walk_empty_batch(run.library, "scan walk empty batch", run.runtime);
  }
  return {};
}

void log_walk_pass_complete(const ScanRunState& run) {
  using namespace scanner;
  timing::note_profile_origin(run.library.scan_session());
  run.library.scan_session().timings.walk_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - run.walk_started)
          .count()));
  tracing::emit(Level::Info, kTarget, "walk: filesystem pass complete",
                {{"folder_id", run.folder_id},
                 {"files_found", run.counters.files_found},
                 {"added", run.counters.files_added},
                 {"updated", run.counters.files_updated},
                 {"skipped", run.counters.files_skipped},
                 {"failed", run.counters.files_failed},
                 {"elapsed_secs", whole_secs_since(run.walk_started)}});
}

Result<std::int64_t> count_present_files(const LocalLibrary& library, std::int64_t folder_id) {
  auto reader = library.read_connection();
  auto count = reader->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM files WHERE folder_id = ?1 AND status = 'present'", folder_id);
  if (!count) return std::move(count).error();
  return *count;
}

Result<model::ScanRun> stored_scan_run(const LocalLibrary& library, std::int64_t scan_run_id) {
  auto row = library.latest_scan_run(scan_run_id);
  if (!row) return std::move(row).error();
  if (!*row) return errors::not_found("scan run", scan_run_id);
  return std::move(**row);
}

// A walk that found no audio on a folder with present files ends cancelled before the
// reconcile, so that an unmounted source does not set the whole folder aside.
Result<model::ScanRun> cancel_run_without_audio(ScanRunState& run, std::int64_t prior_present) {
  using namespace scanner;
  const auto& counters = run.counters;
  tracing::emit(Level::Warn, kTarget,
                "walk: zero audio files on populated folder — skipping reconcile to prevent mass-removal",
                {{"folder_id", run.folder_id}, {"prior_present", prior_present}, {"root", run.root}});
  {
    DbConnectionGuard db = run.library.connection();
    if (auto updated = db->execute(
            "UPDATE scan_runs SET finished_at = ?2, status = 'cancelled', files_found = 0, "
            "files_added = ?3, files_updated = ?4, files_skipped = ?5, files_failed = ?6, "
            "files_removed = 0, dirs_skipped = ?7 WHERE id = ?1",
            run.scan_run_id, scanner::now(), counters.files_added, counters.files_updated,
            counters.files_skipped, counters.files_failed, counters.dirs_skipped);
        !updated) {
      return std::move(updated).error();
    }
  }
  set_walk_phase(run.library.scan_session(), "done");
  tracing::emit(Level::Info, kTarget, "walk: finished",
                {{"folder_id", run.folder_id},
                 {"scan_run_id", run.scan_run_id},
                 {"status", "cancelled"},
                 {"prior_present", prior_present}});
  return stored_scan_run(run.library, run.scan_run_id);
}

// The changed subtrees in both the configured and the canonical form of their keys.
std::vector<std::string> reconcile_scope_roots(const ScanRunState& run) {
  std::vector<std::string> scope_roots;
  if (!run.changed_roots) return scope_roots;
  for (const auto& changed : *run.changed_roots) {
    for (auto& form : both_forms(paths::canonical_path_key(paths::storage_path_string(changed)),
                                 run.root_key, run.canonical_root)) {
      scope_roots.push_back(std::move(form));
    }
  }
  return scope_roots;
}

void log_reconcile_begin(const ScanRunState& run, const std::vector<std::int64_t>& folder_ids) {
  auto pending_reads = run.library.pending_read_tags_file_count_for_folder_ids(folder_ids);
  tracing::emit(Level::Info, kTarget, "reconcile: begin — seen paths loaded from committed DB state",
                {{"folder_id", run.folder_id},
                 {"files_found", run.counters.files_found},
                 {"committed_present", run.seen_keys.size()},
                 {"incremental", run.changed_roots.has_value()},
                 {"pending_read_tags", pending_reads ? *pending_reads : 0}});
}

using ReconcileCandidates = std::vector<std::pair<std::int64_t, std::string>>;

// The folder's rows this walk did not confirm: the ones the reconcile sets aside.
Result<ReconcileCandidates> unconfirmed_file_rows(const ScanRunState& run, const std::vector<std::string>& scope_roots) {
  using namespace scanner;
  const bool incremental = run.changed_roots.has_value();
  ReconcileCandidates candidates;
  std::uint64_t kept_unread = 0;
  auto reader = run.library.read_connection();
  auto statement = reader->prepare(
      "SELECT id, COALESCE(NULLIF(path_key, ''), absolute_path) FROM files "
      "WHERE folder_id = ?1 AND status != 'missing'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(run.folder_id); !bound) return std::move(bound).error();
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    const std::int64_t id = statement->get_int64(0);
    // Most rows are confirmed: only a candidate's key is copied out of the row.
    const std::string_view key = statement->get_text_view(1);
    // A row is confirmed when this walk committed its file or at least saw it on disk; rows
    // below a directory the walk could not read are left alone.
    if (run.seen_keys.contains(key) || run.unconfirmed.found_keys.contains(key)) continue;
    if (!run.unconfirmed.roots.empty() && change_detection::path_in_subtree_scope(key, run.unconfirmed.roots)) {
      ++kept_unread;
      continue;
    }
    if (incremental && !change_detection::path_in_subtree_scope(key, scope_roots)) continue;
    candidates.emplace_back(id, std::string(key));
  }
  if (run.unconfirmed.unread_entries > 0) {
    tracing::emit(Level::Warn, kTarget, "reconcile: walk did not finish — files below entries it could not read are kept",
                  {{"folder_id", run.folder_id}, {"unread_entries", run.unconfirmed.unread_entries}, {"kept", kept_unread}});
  }
  return candidates;
}

struct ReconcilePass {
  std::uint64_t total = 0;
  bool suppress_set_aside = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_heartbeat;
  std::uint64_t processed = 0;
};

void emit_reconcile_heartbeat_if_due(const ScanRunState& run, ReconcilePass& pass, std::size_t index) {
  if (std::chrono::steady_clock::now() - pass.last_heartbeat < kHeartbeat) return;
  tracing::emit(Level::Info, kTarget, "reconcile: heartbeat",
                {{"folder_id", run.folder_id},
                 {"processed", pass.processed},
                 {"total", pass.total},
                 {"removed", run.counters.files_removed},
                 {"batch_index", index},
                 {"elapsed_secs", whole_secs_since(pass.started)}});
  pass.last_heartbeat = std::chrono::steady_clock::now();
}

// One chunk of candidates set aside in its own transaction; the write connection stays held
// until the chunk is counted and logged.
Status set_aside_chunk(ScanRunState& run, ReconcilePass& pass, const ReconcileCandidates& candidates,
                       std::size_t start, std::size_t end, std::size_t index) {
  using namespace scanner;
  DbConnectionGuard db = run.library.connection();
  (void)db->set_busy_timeout(kReconcileBusyWait);
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::move(transaction).error();
  if (!pass.suppress_set_aside) {
    for (std::size_t i = start; i < end; ++i) {
      if (auto set_aside = LocalLibrary::set_aside_missing_file_on_connection(
              *db, candidates[i].first, candidates[i].second, "walk_reconcile");
          !set_aside) {
        return std::move(set_aside).error();
      }
      ++run.counters.files_removed;
    }
  }
  if (auto committed = commit_scan_batch(std::move(*transaction), "reconcile batch " + std::to_string(index + 1));
      !committed) {
    return std::move(committed).error();
  }
  interactive::yield_for_interactive(run.library.scan_session().interactive);
  pass.processed += end - start;
  run.library.scan_session().walk_entries_seen.store(pass.processed);
  tracing::emit(Level::Info, kTarget, "reconcile: batch committed",
                {{"folder_id", run.folder_id},
                 {"batch", index + 1},
                 {"batch_size", end - start},
                 {"processed", pass.processed},
                 {"total", pass.total},
                 {"removed", run.counters.files_removed}});
  return {};
}

// The reconcile: files the walk did not confirm are set aside in chunks, unless the walk found
// nothing at all on a populated source.
Result<ReconcilePass> set_aside_unconfirmed_files(ScanRunState& run, const ReconcileCandidates& candidates) {
  using namespace scanner;
  ReconcilePass pass;
  pass.total = candidates.size();
  run.library.scan_session().walk_entries_seen.store(0);
  run.library.scan_session().walk_audio_files.store(pass.total);
  pass.suppress_set_aside = run.counters.files_found == 0 && pass.total != 0;
  if (pass.suppress_set_aside) {
    tracing::emit(Level::Warn, kTarget,
                  "reconcile: skipping missing set-aside — walk found 0 files on populated source "
                  "(likely offline/hollow mount)",
                  {{"folder_id", run.folder_id}, {"missing", pass.total}});
  }
  pass.started = std::chrono::steady_clock::now();
  pass.last_heartbeat = pass.started;
  const std::size_t chunk_size = std::max<std::uint64_t>(interactive::scan_batch_limit(run.library.scan_session().interactive, 100), 1);
  for (std::size_t start = 0, index = 0; start < candidates.size(); start += chunk_size, ++index) {
    const std::size_t end = std::min(candidates.size(), start + chunk_size);
    if (scan_cancel_requested(run.library.scan_session())) {
      run.cancelled = true;
      break;
    }
    emit_reconcile_heartbeat_if_due(run, pass, index);
    io::wait_while_catalog_reset_parked(run.library.scan_session(), "walk_reconcile");
    if (scan_cancel_requested(run.library.scan_session())) {
      run.cancelled = true;
      break;
    }
    if (auto done = set_aside_chunk(run, pass, candidates, start, end, index); !done) return std::move(done).error();
  }
  return pass;
}

std::string scan_run_status(const ScanRunState& run, bool is_cancelled) {
  if (is_cancelled) return "cancelled";
  return run.counters.dirs_skipped > 0 ? "incomplete" : "complete";
}

// The run's final row, in its own transaction.
Status record_final_scan_run(const ScanRunState& run, const ReconcilePass& pass) {
  const auto& counters = run.counters;
  const std::string status = scan_run_status(run, run.cancelled || scanner::scan_cancel_requested(run.library.scan_session()));
  DbConnectionGuard db = run.library.connection();
  (void)db->set_busy_timeout(kReconcileBusyWait);
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::move(transaction).error();
  if (auto updated = db->execute(
          "UPDATE scan_runs SET finished_at = ?2, status = ?9, files_found = ?3, files_added = ?4, "
          "files_updated = ?5, files_skipped = ?6, files_failed = ?7, files_removed = ?8, "
          "dirs_skipped = ?10 WHERE id = ?1",
          run.scan_run_id, scanner::now(), counters.files_found, counters.files_added,
          counters.files_updated, counters.files_skipped, counters.files_failed,
          counters.files_removed, status, counters.dirs_skipped);
      !updated) {
    return std::move(updated).error();
  }
  if (auto committed = scanner::commit_scan_batch(std::move(*transaction), "reconcile scan_runs"); !committed) {
    return std::move(committed).error();
  }
  tracing::emit(Level::Info, kTarget, "reconcile: committed",
                {{"folder_id", run.folder_id},
                 {"removed", counters.files_removed},
                 {"processed", pass.processed},
                 {"total", pass.total},
                 {"elapsed_secs", whole_secs_since(pass.started)}});
  return {};
}

void relink_after_reconcile(const ScanRunState& run) {
  if (run.cancelled) return;
  if (auto merged = scanner::content_relink::relink_orphaned_identities(run.library, run.folder_id); !merged) {
    tracing::emit(Level::Warn, kTarget, "reconcile: content-identity backfill failed",
                  {{"folder_id", run.folder_id}, {"error", merged.error().message}});
  } else if (*merged > 0) {
    tracing::emit(Level::Info, kTarget,
                  "reconcile: content-identity backfill merged missing identities onto new paths",
                  {{"folder_id", run.folder_id}, {"relinked", *merged}});
  }
}

void log_walk_finished(const ScanRunState& run) {
  scanner::set_walk_phase(run.library.scan_session(), "done");
  tracing::emit(Level::Info, kTarget, "walk: finished",
                {{"folder_id", run.folder_id},
                 {"scan_run_id", run.scan_run_id},
                 {"status", scan_run_status(run, run.cancelled)},
                 {"dirs_skipped", run.counters.dirs_skipped}});
  if (run.counters.dirs_skipped > 0) {
    tracing::emit(Level::Warn, kTarget, "walk: incomplete — fingerprint snapshot withheld until a complete walk",
                  {{"folder_id", run.folder_id}, {"dirs_skipped", run.counters.dirs_skipped}});
  }
}

}  // namespace

Result<model::ScanRun> LocalLibrary::start_scan_for_orchestrator(std::int64_t folder_id,
                                                                 bool force_full_walk) const {
  return start_scan_with_relink_mode(folder_id, force_full_walk);
}

Result<model::ScanRun> LocalLibrary::start_scan_with_relink_mode(std::int64_t folder_id,
                                                                 bool force_full_walk) const {
  const std::vector<std::int64_t> folder_ids{folder_id};
  if (auto recovered = recover_at_scan_start(*this, folder_id, folder_ids); !recovered) {
    return std::move(recovered).error();
  }
  auto root = enabled_folder_root(*this, folder_id);
  if (!root) return std::move(root).error();
  std::optional<std::vector<std::filesystem::path>> changed_roots;
  if (!force_full_walk) {
    auto decision = scanner::freshness::evaluate_freshness(*this, folder_id, *root);
    if (!decision) return std::move(decision).error();
    if (std::holds_alternative<scanner::freshness::Unchanged>(*decision)) {
      return finish_unchanged_source(*this, folder_id);
    }
    changed_roots = changed_subtree_roots(folder_id, *decision);
  }

  auto opened = insert_running_scan_run(*this, folder_id);
  if (!opened) return std::move(opened).error();
  const SweepAnnouncementHeld held(*this, folder_id, opened->id);
  tracing::emit(Level::Info, kTarget, "walk: begin — opening batch transaction",
                {{"folder_id", folder_id},
                 {"root", *root},
                 {"batch_size", scanner::walk_batch::walk_batch_files(opened->folder_had_rows)}});
  reset_walk_progress(scan_session(), *root);
  ScanRunState run(*this, folder_id, opened->id, std::move(*root), std::move(changed_roots), opened->folder_had_rows);
  if (auto walked = walk_folder(run); !walked) return std::move(walked).error();
  if (auto retried = retry_timed_out_dirs(run); !retried) return std::move(retried).error();
  // Directories never retried (a cancelled run) stay unconfirmed as well.
  for (const auto& dir : run.timed_out_dirs) note_unconfirmed(run, dir);
  if (auto committed = commit_final_batch(run); !committed) return std::move(committed).error();
  log_walk_pass_complete(run);

  auto prior_present = count_present_files(*this, folder_id);
  if (!prior_present) return std::move(prior_present).error();
  if (*prior_present > 0 && run.counters.files_found == 0) return cancel_run_without_audio(run, *prior_present);

  scanner::set_walk_phase(scan_session(), "reconcile");
  scanner::set_walk_current_path(scan_session(), run.root);
  const std::vector<std::string> scope_roots = reconcile_scope_roots(run);
  log_reconcile_begin(run, folder_ids);
  auto candidates = unconfirmed_file_rows(run, scope_roots);
  if (!candidates) return std::move(candidates).error();
  auto pass = set_aside_unconfirmed_files(run, *candidates);
  if (!pass) return std::move(pass).error();
  if (auto recorded = record_final_scan_run(run, *pass); !recorded) return std::move(recorded).error();
  relink_after_reconcile(run);
  log_walk_finished(run);
  auto finished = stored_scan_run(*this, run.scan_run_id);
  if (finished && run.ingest) finished->files_written_with_tags = run.ingest->files_written_with_tags();
  return finished;
}

}  // namespace corvane::local
