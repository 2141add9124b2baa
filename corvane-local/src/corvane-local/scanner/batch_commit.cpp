#include "corvane-local/scanner/batch_commit.hpp"

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/db/wal_checkpointer.hpp"
#include "common/tracing.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/file_catalog.hpp"
#include "corvane-local/scanner/freshness_lag.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"
#include "corvane-local/scanner/new_file_rows.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_file_art.hpp"
#include "corvane-local/scanner/timing.hpp"

namespace corvane::local::scanner {
namespace {

using walk_batch::ScanFileOutcome;
constexpr std::string_view kBatchCommitTarget = "corvane_local::scanner";
// The commit waits out another writer for up to the sum of its back-offs
// (100 ms doubling to 5 s, nine waits).
constexpr std::chrono::milliseconds kCommitBusyWait{21'300};
constexpr std::uint32_t kIncrementalMaterializeCap = 299;

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

void count_outcome(WalkCounters& counters, ScanFileOutcome outcome) {
  switch (outcome) {
    case ScanFileOutcome::Added: ++counters.files_added; break;
    case ScanFileOutcome::Updated: ++counters.files_updated; break;
    case ScanFileOutcome::Skipped: ++counters.files_skipped; break;
  }
}

content_relink::NewFileRecord new_file_record(const FilePrep& prep, const std::string& now) {
  return content_relink::NewFileRecord{prep.absolute_path, prep.relative_path, prep.file_name,
                                       prep.extension,     prep.size_bytes,    prep.modified_at,
                                       now};
}

// The walk's follow-up for a row that now points at the prepared file.
Result<ScanFileOutcome> follow_up_relinked(sqlite::Database& db, std::int64_t folder_id,
                                           std::int64_t file_id, const FilePrep& prep) {
  persist_prep_walk_art_on_connection(db, file_id, prep);
  if (auto queued = enqueue_read_tags(db, folder_id, file_id, prep.absolute_path); !queued) {
    return std::move(queued).error();
  }
  return ScanFileOutcome::Updated;
}

// The reads that decide what a file needs: its row, and for a current row the follow-up.
struct FileReads {
  std::optional<ExistingFile> existing;
  std::optional<UnchangedFileFollowUp> follow_up;  // set for a current row
};

bool row_is_current(const ExistingFile& row, const FilePrep& prep) {
  return row.size_bytes == prep.size_bytes &&
         (mtime_tolerance::mtimes_match_for_path(row.modified_at, prep.modified_at, prep.absolute_path) ||
          config::is_network_library_path(prep.absolute_path)) &&
         row.status == "present";
}

Result<FileReads> read_file_state(const LocalLibrary& library, FileReadStatements& statements, const FilePrep& prep) {
  library.inner()->folder_gate.register_walked_audio_file(prep.resolved_path);
  auto read = statements.find_existing_with_follow_up(paths::canonical_path_key(prep.absolute_path),
                                                      prep.absolute_path, prep.extension);
  if (!read) return std::move(read).error();
  FileReads reads{std::move(read->existing), std::nullopt};
  if (reads.existing && row_is_current(*reads.existing, prep)) reads.follow_up = read->follow_up;
  return reads;
}

// `look_for_moved_row`: whether a new file may be an earlier row moved (see
// WalkBatchRuntime::folder_had_rows).
Result<ScanFileOutcome> apply_file(sqlite::Database& db, const LocalLibrary& library,
                                   std::int64_t folder_id, const FilePrep& prep, const FileReads& reads,
                                   bool look_for_moved_row);

// One attempt at one file. What it writes goes inside a savepoint of its own; a current file
// that needs nothing is only read.
std::variant<ScanFileOutcome, walk_batch::FileError> attempt_file(sqlite::Database& db,
                                                                   const LocalLibrary& library,
                                                                   FileReadStatements& statements,
                                                                   std::int64_t folder_id,
                                                                   const FilePrep& prep,
                                                                   bool look_for_moved_row) {
  bool opened = false;
  try {
    auto reads = read_file_state(library, statements, prep);
    if (!reads) return walk_batch::FileError{reads.error().message};
    if (reads->follow_up == UnchangedFileFollowUp::None ||
        reads->follow_up == UnchangedFileFollowUp::NeedsArtworkJobOpen) {
      return ScanFileOutcome::Skipped;
    }
    if (auto savepoint = db.exec("SAVEPOINT scan_file"); !savepoint) {
      return walk_batch::FileError{savepoint.error().message};
    }
    opened = true;
    auto applied = apply_file(db, library, folder_id, prep, *reads, look_for_moved_row);
    if (!applied) {
      (void)db.exec("ROLLBACK TO SAVEPOINT scan_file");
      return walk_batch::FileError{applied.error().message};
    }
    if (auto released = db.exec("RELEASE SAVEPOINT scan_file"); !released) {
      return walk_batch::FileError{released.error().message};
    }
    return *applied;
  } catch (...) {
    if (opened) (void)db.exec("ROLLBACK TO SAVEPOINT scan_file");
    return walk_batch::FileError{"scan_file panicked for " +
                                 paths::storage_path_string(prep.resolved_path)};
  }
}

// New files from batch[from] on, in a folder that had no rows when the walk began (so no row
// can be one of them moved), written together. The run ends before a file that has a row,
// shares a key or path with a file of the run, or whose read fails; the caller takes that one
// file by file. The run's reads all come before its writes: a new file's row answers only reads
// of its own key or path, which no other file of the run has. Returns how many files were
// written; none when the run could not be written (its writes are taken back), and then
// `runs_usable` is cleared so the rest of the batch goes file by file.
std::size_t write_new_file_run(sqlite::Database& db, const LocalLibrary& library,
                               FileReadStatements& statements, std::int64_t folder_id, const std::vector<FilePrep>& batch,
                               std::size_t from, bool& runs_usable) {
  std::vector<const FilePrep*> run;
  std::unordered_set<std::string> keys_and_paths;
  for (std::size_t i = from; i < batch.size(); ++i) {
    const FilePrep& prep = batch[i];
    std::string key = paths::canonical_path_key(prep.absolute_path);
    if (keys_and_paths.contains(key) || keys_and_paths.contains(prep.absolute_path)) break;
    // A read that throws ends the run too: file by file, it becomes that file's failure.
    bool is_new = false;
    try {
      auto reads = read_file_state(library, statements, prep);
      is_new = reads && !reads->existing;
    } catch (...) {
    }
    if (!is_new) break;
    keys_and_paths.insert(std::move(key));
    keys_and_paths.insert(prep.absolute_path);
    run.push_back(&prep);
  }
  if (run.empty()) return 0;
  if (!db.exec("SAVEPOINT scan_file_run")) {
    runs_usable = false;
    return 0;
  }
  const auto give_back = [&] {
    (void)db.exec("ROLLBACK TO SAVEPOINT scan_file_run");
    (void)db.exec("RELEASE SAVEPOINT scan_file_run");
    runs_usable = false;
    return std::size_t{0};
  };
  try {
    const std::string now = catalogue_now_text();
    auto ids = new_file_rows::insert_file_rows(db, folder_id, run, now);
    if (!ids) return give_back();
    for (std::size_t k = 0; k < run.size(); ++k) persist_prep_walk_art_on_connection(db, (*ids)[k], *run[k]);
    std::vector<ReadTagsFile> jobs;
    jobs.reserve(run.size());
    for (std::size_t k = 0; k < run.size(); ++k) jobs.push_back({(*ids)[k], run[k]->absolute_path});
    if (!enqueue_read_tags(db, folder_id, jobs, now)) return give_back();
    if (!db.exec("RELEASE SAVEPOINT scan_file_run")) return give_back();
    for (std::size_t k = 0; k < run.size(); ++k) {
      library.inner()->freshness_lag.note_file_discovered((*ids)[k], run[k]->absolute_path);
    }
  } catch (...) {
    return give_back();
  }
  return run.size();
}

void materialize_after_batch(const LocalLibrary& library, std::int64_t folder_id,
                             std::string_view label) {
  // Tags a drain stages beside the walk wait for its end, when the album consensus knows every
  // file of their directories; the walk thread is then left to walk. The drain may begin while
  // these batches run (after a restart they file what a killed run staged): it is looked for
  // before each of them. The rows a killed run staged wait likewise until the walk has passed
  // their directories and the rest of their files are read.
  std::uint32_t total = 0;
  for (;;) {
    if (library.inner()->folder_gate.tags_read_beside_walk(folder_id)) break;
    auto batch = tags::materialize_staged_batch_outside_write_lock(library, folder_id, std::nullopt,
                                                                  tags::StagedRows::OfDirectoriesWalkedAndRead);
    if (!batch) break;
    total = total > std::numeric_limits<std::uint32_t>::max() - batch->rows
                ? std::numeric_limits<std::uint32_t>::max()
                : total + batch->rows;
    if (total > kIncrementalMaterializeCap || batch->rows == 0 || !batch->has_more) break;
  }
  if (total != 0) {
    tracing::emit(tracing::Level::Debug, "corvane_local::scan",
                  "walk batch: incremental materialize after commit",
                  {{"folder_id", folder_id}, {"materialized", total}, {"batch", label}});
  }
}

// The cover decisions the walk left to a batch (FilePrep::walk_art_undecided), read on the
// batch's connection before it writes, where the file's row is read anyway: the files that
// want a probe after all, and those whose reads failed.
struct WalkArtLeftOver {
  std::vector<std::size_t> to_probe;
  std::vector<std::pair<std::size_t, std::string>> failed;
  bool empty() const { return to_probe.empty() && failed.empty(); }
};

WalkArtLeftOver decide_walk_art_of_batch(sqlite::Database& db, std::vector<FilePrep>& batch) {
  WalkArtLeftOver left;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    FilePrep& prep = batch[i];
    if (!prep.walk_art_undecided) continue;
    auto needs_probe = walk_art_probe::walk_art_needs_probe_on(
        db, prep.resolved_path, walk_art_probe::WalkedStatus{prep.size_bytes, prep.modified_at});
    if (!needs_probe) {
      left.failed.emplace_back(i, needs_probe.error().message);
    } else if (*needs_probe) {
      left.to_probe.push_back(i);
    } else {
      prep.walk_art_undecided = false;
    }
  }
  return left;
}

// Outside the write lock: the probes the batch wants, waited for, and a file whose decision
// could not be read is skipped as a file that cannot be prepared is.
void settle_walk_art_left_over(const LocalLibrary& library, std::int64_t scan_run_id,
                               std::vector<FilePrep>& batch, const WalkArtLeftOver& left,
                               WalkCounters& counters, WalkArtWorkers* art_workers) {
  for (const std::size_t i : left.to_probe) {
    FilePrep& prep = batch[i];
    prep.walk_art_undecided = false;
    walk_art_probe::forget_no_local_picture(library.scan_session(), prep.absolute_path);
    walk_art_probe::note_walk_art_probe_attempt(library.scan_session(), prep.resolved_path, true);
    if (art_workers != nullptr) {
      prep.pending_artwork = art_workers->start(prep.resolved_path);
      continue;
    }
    try {
      prep.artwork = probe_walk_art_now(library, prep.resolved_path);
    } catch (...) {
      prep.artwork.reset();
    }
  }
  for (FilePrep& prep : batch) settle_walk_artwork(prep);
  for (auto failed = left.failed.rbegin(); failed != left.failed.rend(); ++failed) {
    const std::string shown = paths::storage_path_string(batch[failed->first].resolved_path);
    const std::string& text = failed->second;
    ++counters.files_failed;
    (void)scan_skips::record_scan_skip(library, scan_run_id, shown, "walk_prepare", text,
                                       scan_skips::category_for_io_error(text));
    tracing::emit(tracing::Level::Warn, kBatchCommitTarget, "failed to prepare scan file — skipped",
                  {{"path", shown}, {"error", text}});
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(failed->first));
  }
}

}  // namespace

void persist_prep_walk_art_on_connection(sqlite::Database& db, std::int64_t file_id,
                                         const FilePrep& prep) {
  if (!prep.artwork) return;
  if (auto stored = walk_file_art::persist_walk_file_artwork_on_connection(db, file_id, *prep.artwork);
      !stored) {
    tracing::emit(tracing::Level::Warn, kBatchCommitTarget,
                  "walk artwork persist failed — crediting file with no-art",
                  {{"file_id", file_id}, {"error", stored.error().message}});
  }
}

Result<ScanFileOutcome> scan_file_with_prep_inner(sqlite::Database& db,
                                                  const LocalLibrary& library,
                                                  std::int64_t folder_id, const FilePrep& prep) {
  FileReadStatements statements(db);
  auto reads = read_file_state(library, statements, prep);
  if (!reads) return std::move(reads).error();
  return apply_file(db, library, folder_id, prep, *reads, true);
}

namespace {

Result<ScanFileOutcome> apply_file(sqlite::Database& db, const LocalLibrary& library,
                                   std::int64_t folder_id, const FilePrep& prep, const FileReads& reads,
                                   bool look_for_moved_row) {
  const std::string key = paths::canonical_path_key(prep.absolute_path);
  if (!reads.existing) {
    const std::string now = catalogue_now_text();
    if (look_for_moved_row) {
      auto by_time = content_relink::relink_unique_size_mtime(db, library.scan_session(), folder_id, new_file_record(prep, now));
      if (!by_time) return std::move(by_time).error();
      if (*by_time) return follow_up_relinked(db, folder_id, **by_time, prep);
      auto by_name = content_relink::relink_by_content_identity(db, library.scan_session(), folder_id, new_file_record(prep, now));
      if (!by_name) return std::move(by_name).error();
      if (*by_name) return follow_up_relinked(db, folder_id, (*by_name)->first, prep);
    }

    auto inserted = new_file_rows::insert_file_rows(db, folder_id, {&prep}, now);
    if (!inserted) return std::move(inserted).error();
    const std::int64_t file_id = inserted->front();
    library.inner()->freshness_lag.note_file_discovered(file_id, prep.absolute_path);
    persist_prep_walk_art_on_connection(db, file_id, prep);
    if (auto queued = enqueue_read_tags(db, folder_id, file_id, prep.absolute_path); !queued) {
      return std::move(queued).error();
    }
    return ScanFileOutcome::Added;
  }

  const ExistingFile& row = *reads.existing;
  if (!reads.follow_up) {
    const std::string now = catalogue_now_text();
    auto updated = db.execute(
        "UPDATE files SET folder_id = ?2, absolute_path = ?3, path_key = ?4, relative_path = ?5, "
        "file_name = ?6, extension = ?7, size_bytes = ?8, modified_at = ?9, "
        "status = 'present', last_scanned_at = ?10, error_message = NULL, updated_at = ?10 "
        "WHERE id = ?1",
        row.id, folder_id, prep.absolute_path, key, prep.relative_path, prep.file_name,
        prep.extension, prep.size_bytes, prep.modified_at, now);
    if (!updated) return std::move(updated).error();
    return follow_up_relinked(db, folder_id, row.id, prep);
  }

  // One read answered which of the questions below comes first.
  const std::optional<UnchangedFileFollowUp>& follow_up = reads.follow_up;
  if (*follow_up == UnchangedFileFollowUp::UnresolvedSkip) {
    if (auto queued = enqueue_read_tags_force(db, folder_id, row.id, prep.absolute_path); !queued) {
      return std::move(queued).error();
    }
    return ScanFileOutcome::Updated;
  }
  if (*follow_up == UnchangedFileFollowUp::SkeletonEntry) {
    tracing::emit(tracing::Level::Info, kBatchCommitTarget,
                  "walk: skeleton entry with matching mtime — re-queuing tag read",
                  {{"file_id", row.id}, {"path", prep.absolute_path}});
    if (auto queued = enqueue_read_tags(db, folder_id, row.id, prep.absolute_path); !queued) {
      return std::move(queued).error();
    }
    return ScanFileOutcome::Updated;
  }
  if (*follow_up == UnchangedFileFollowUp::NeedsArtwork ||
      *follow_up == UnchangedFileFollowUp::NeedsArtworkJobOpen) {
    if (*follow_up == UnchangedFileFollowUp::NeedsArtwork) {
      if (auto queued = insert_extract_artwork_job(db, folder_id, row.id, prep.absolute_path, catalogue_now_text());
          !queued) {
        return std::move(queued).error();
      }
    }
    // The file itself is unchanged: only its album's cover is looked for again.
    return ScanFileOutcome::Skipped;
  }
  if (*follow_up == UnchangedFileFollowUp::NeedsMetadataHeal) {
    if (auto queued = enqueue_read_tags(db, folder_id, row.id, prep.absolute_path); !queued) {
      return std::move(queued).error();
    }
    return ScanFileOutcome::Updated;
  }
  if (*follow_up == UnchangedFileFollowUp::LacksCatalogMembership) {
    tracing::emit(tracing::Level::Info, kBatchCommitTarget,
                  "walk: unchanged file lacks catalog membership — re-queuing tag read for "
                  "materialization",
                  {{"file_id", row.id}, {"path", prep.absolute_path}});
    if (auto queued = enqueue_read_tags_force(db, folder_id, row.id, prep.absolute_path); !queued) {
      return std::move(queued).error();
    }
    return ScanFileOutcome::Updated;
  }
  return ScanFileOutcome::Skipped;
}

}  // namespace

Status commit_scan_batch(sqlite::Transaction transaction, std::string_view label) {
  // The wait stays set on the connection for its later users, as every scan commit leaves it.
  (void)transaction.db().set_busy_timeout(kCommitBusyWait);
  if (auto committed = transaction.commit(); !committed) {
    tracing::emit(tracing::Level::Error, kBatchCommitTarget,
                  "walk: batch commit FAILED after retries — aborting scan to prevent silent empty "
                  "catalog",
                  {{"error", committed.error().message}, {"batch", label}});
    return committed;
  }
  tracing::emit(tracing::Level::Info, kBatchCommitTarget, "walk: batch committed", {{"batch", label}});
  return {};
}

Status commit_walk_file_batch(const LocalLibrary& library, std::int64_t folder_id,
                              std::int64_t scan_run_id, PendingBatch& pending, SeenKeys& seen_keys,
                              WalkCounters& counters, std::string_view label,
                              walk_batch::WalkBatchRuntime& runtime, WalkArtWorkers* art_workers) {
  if (pending.empty() || scan_cancel_requested(library.scan_session())) return {};
  // The cover probes still running are waited for before the write lock is taken.
  for (FilePrep& prep : pending) settle_walk_artwork(prep);
  for (;;) {
    io::wait_while_catalog_reset_parked(library.scan_session(), "commit_walk_file_batch");
    if (scan_cancel_requested(library.scan_session())) return {};
    std::optional<WriteDbGuard> guard = library.try_connection_for_at(kBatchWriteWait);
    if (!guard) {
      tracing::emit(tracing::Level::Warn, kBatchCommitTarget,
                    "walk: write mutex busy — yielding before batch retry",
                    {{"pending", pending.size()}, {"batch", label}, {"wait_secs", 15}});
      interactive::yield_for_interactive(library.scan_session().interactive);
      if (scan_cancel_requested(library.scan_session())) return {};
      continue;
    }
    sqlite::Database& db = guard->db();
    const auto started = std::chrono::steady_clock::now();
    // The keys this batch adds, so that a batch that is not kept takes back exactly those
    // (a copy of the whole set per batch would cost more the larger the library).
    std::vector<std::string> added_keys;
    const auto forget_added = [&] {
      for (const auto& key : added_keys) seen_keys.erase(key);
    };
    const WalkCounters counters_before = counters;

    const std::size_t take = std::min(runtime.effective_limit(), pending.size());
    std::vector<FilePrep> batch(std::make_move_iterator(pending.begin()),
                                std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(take)));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
    auto put_back = [&pending](std::vector<FilePrep>& records) {
      pending.insert(pending.begin(), std::make_move_iterator(records.begin()),
                     std::make_move_iterator(records.end()));
    };

    // The write lock is taken up front: a deferred transaction that read first could not
    // write once another connection had committed, however often the file was retried.
    auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
    if (!transaction) {
      if (!sqlite::is_busy(transaction.error())) return std::move(transaction).error();
      put_back(batch);
      tracing::emit(tracing::Level::Warn, kBatchCommitTarget, "walk: catalogue write lock busy — yielding before batch retry",
                    {{"pending", pending.size()}, {"batch", label}});
      interactive::yield_for_interactive(library.scan_session().interactive);
      if (scan_cancel_requested(library.scan_session())) return {};
      continue;
    }
    // Cover decisions left to the batch are read before it writes; when a probe is wanted after
    // all, the batch gives the lock back (it wrote nothing), probes, and starts again.
    if (const WalkArtLeftOver left = decide_walk_art_of_batch(db, batch); !left.empty()) {
      (void)transaction->rollback();
      guard.reset();
      settle_walk_art_left_over(library, scan_run_id, batch, left, counters, art_workers);
      put_back(batch);
      if (pending.empty()) return {};
      continue;
    }
    walk_batch::BusyBudget budget = walk_batch::BusyBudget::starting_now();
    // The per-file reads are compiled once for the batch and given back before it commits.
    std::optional<FileReadStatements> statements(std::in_place, db);
    std::optional<std::size_t> split_at;
    std::size_t files_applied = 0;
    bool runs_usable = !runtime.folder_had_rows;
    const auto note_applied = [&](const FilePrep& prep, ScanFileOutcome outcome) {
      ++files_applied;
      if (std::string key = paths::canonical_path_key(prep.absolute_path); seen_keys.insert(key)) {
        added_keys.push_back(std::move(key));
      }
      count_outcome(counters, outcome);
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (scan_cancel_requested(library.scan_session())) {
        forget_added();
        counters = counters_before;
        (void)transaction->rollback();
        put_back(batch);
        return {};
      }
      if (runs_usable) {
        if (const std::size_t written = write_new_file_run(db, library, *statements, folder_id, batch, i, runs_usable);
            written != 0) {
          for (std::size_t k = i; k < i + written; ++k) note_applied(batch[k], ScanFileOutcome::Added);
          i += written - 1;
          continue;
        }
      }
      const FilePrep& prep = batch[i];
      auto result = walk_batch::apply_scan_file_with_busy_budget(
          [&] { return attempt_file(db, library, *statements, folder_id, prep, runtime.folder_had_rows); }, budget);
      if (std::holds_alternative<walk_batch::SplitRequested>(result)) {
        split_at = i;
        break;
      }
      if (auto* outcome = std::get_if<ScanFileOutcome>(&result)) {
        note_applied(prep, *outcome);
        continue;
      }
      ++files_applied;
      const std::string& text = std::get<walk_batch::FileError>(result).text;
      const std::string path_text = paths::storage_path_string(prep.resolved_path);
      ++counters.files_failed;
      (void)scan_skips::insert_scan_skip_on_connection(db, scan_run_id, path_text, "walk_apply", text,
                                                       scan_skips::ScanSkipCategory::Unreadable);
      tracing::emit(tracing::Level::Warn, kBatchCommitTarget, "failed to scan file — skipped",
                    {{"path", path_text}, {"error", text}});
    }
    statements.reset();

    Status committed;
    {
      const walk_batch::AutomaticCheckpointPaused paused(db);
      committed = commit_scan_batch(std::move(*transaction), label);
    }
    if (!committed) {
      forget_added();
      counters = counters_before;
      put_back(batch);
      return committed;
    }
    const std::uint64_t held_ms = ms_since(started);
    walk_batch::RequeueCounts requeued;
    if (split_at) {
      std::vector<FilePrep> remainder(
          std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(*split_at)),
          std::make_move_iterator(batch.end()));
      auto counts = walk_batch::requeue_busy_split_remainder(db, folder_id, std::move(remainder), pending);
      if (!counts) return std::move(counts).error();
      requeued = *counts;
      runtime.record_busy_split();
    } else {
      runtime.record_whole_commit();
    }
    walk_batch::log_walk_batch_commit(label, held_ms, files_applied, budget.consumed_ms,
                                      split_at.has_value(), requeued.files_requeued,
                                      requeued.scan_jobs_requeued, runtime);
    walk_batch::maybe_emit_slow_write_guard_event(library.scan_session(), held_ms, label);
    io::note_finalize_batch_committed(library.scan_session(), static_cast<std::uint32_t>(files_applied), held_ms);
    timing::note_profile_origin(library.scan_session());
    library.scan_session().timings.db_write_ns.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count()));
    guard.reset();
    walk_batch::maybe_passive_wal_checkpoint(library, runtime);
    interactive::yield_for_interactive(library.scan_session().interactive);
    materialize_after_batch(library, folder_id, label);
    if (split_at || pending.empty()) return {};
    if (scan_cancel_requested(library.scan_session())) return {};
  }
}

Status commit_walk_empty_batch(const LocalLibrary& library, std::string_view label,
                               walk_batch::WalkBatchRuntime& runtime) {
  if (scan_cancel_requested(library.scan_session())) return {};
  for (;;) {
    io::wait_while_catalog_reset_parked(library.scan_session(), "commit_walk_empty_batch");
    if (scan_cancel_requested(library.scan_session())) return {};
    std::optional<WriteDbGuard> guard = library.try_connection_for_at(kBatchWriteWait);
    if (!guard) {
      tracing::emit(tracing::Level::Warn, kBatchCommitTarget,
                    "walk: write mutex busy — yielding before empty batch retry",
                    {{"batch", label}, {"wait_secs", 15}});
      interactive::yield_for_interactive(library.scan_session().interactive);
      if (scan_cancel_requested(library.scan_session())) return {};
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    auto transaction = sqlite::Transaction::begin(guard->db());
    if (!transaction) return std::move(transaction).error();
    if (auto committed = commit_scan_batch(std::move(*transaction), label); !committed) {
      return committed;
    }
    walk_batch::maybe_emit_slow_write_guard_event(library.scan_session(), ms_since(started), label);
    runtime.record_whole_commit();
    guard.reset();
    walk_batch::maybe_passive_wal_checkpoint(library, runtime);
    interactive::yield_for_interactive(library.scan_session().interactive);
    return {};
  }
}

}  // namespace corvane::local::scanner
