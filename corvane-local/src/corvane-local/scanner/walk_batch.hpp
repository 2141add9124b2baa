#pragma once
// Keeping the walk's batches from holding the one write connection too long: a busy budget per
// batch, the split of a batch whose budget is spent, halving of the batch size under repeated
// splits, the batch report, a throttled passive checkpoint and the slow-guard gauge.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/db/wal_checkpointer.hpp"
#include "corvane-local/scanner/file_prep.hpp"
#include "corvane-local/scanner/wal_checkpoint_state.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

struct ScanSession;

// A locked or busy database, from an error text.
bool is_sqlite_busy_message(std::string_view text);

}  // namespace corvane::local::scanner

namespace corvane::local::scanner::walk_batch {

inline constexpr std::size_t kMinBatchLimit = 10;
// The files one walk batch holds. A walk into a folder with no rows yet (a first scan) writes
// larger batches: a batch's entries land all over the file and job indexes, so once those hold
// tens of thousands of entries a batch of a hundred dirties about a page per entry and index,
// and the single write connection, which the tag reads beside the walk need as well, spends
// most of its time writing the same pages again. Past about a thousand files the dirty pages
// outgrow the write connection's cache and spill to the log before the commit.
inline constexpr std::size_t kWalkBatchFiles = 100;
inline constexpr std::size_t kFirstWalkBatchFiles = 1000;
constexpr std::size_t walk_batch_files(bool folder_had_rows) {
  return folder_had_rows ? kWalkBatchFiles : kFirstWalkBatchFiles;
}
inline constexpr std::chrono::seconds kBusyBudget{60};
inline constexpr std::uint64_t kSlowWriteGuardMs = 60'000;

struct WalkBatchRuntime {
  explicit WalkBatchRuntime(std::size_t base = 100) : base_size(base), batch_limit(base) {}

  std::size_t base_size;
  std::size_t batch_limit;
  std::uint32_t consecutive_busy_splits = 0;
  std::uint32_t batches_committed = 0;
  // Whether the folder had file rows when the walk began. Without any, every row a new file
  // could be an earlier one moved is a row this walk wrote itself for a file it found in place,
  // so new files are inserted without looking for a moved row first.
  bool folder_had_rows = true;

  // max(batch_limit, 10): the most files one batch holds.
  std::size_t effective_limit() const;
  // After a split batch committed: every second split in a row halves the limit (floor 10).
  void record_busy_split();
  // After a batch committed whole.
  void record_whole_commit();
};

struct BusyBudget {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t consumed_ms = 0;
  static BusyBudget starting_now();
};

enum class ScanFileOutcome { Added, Updated, Skipped };
struct FileError {
  std::string text;
};
struct SplitRequested {};
using FileAttemptResult = std::variant<ScanFileOutcome, FileError, SplitRequested>;

// One attempt at one file: its outcome, or its error text.
using FileAttempt = std::function<std::variant<ScanFileOutcome, FileError>()>;
// How a busy back-off waits; tests replace it to keep time virtual.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

FileAttemptResult apply_scan_file_with_busy_budget(const FileAttempt& attempt, BusyBudget& budget,
                                                   const Sleeper& sleep = {});

struct RequeueCounts {
  std::size_t files_requeued = 0;
  std::size_t scan_jobs_requeued = 0;
};

// Outside any transaction: one pending read_tags job per remainder file that already has a
// row, then the remainder goes back to the front of the queue. On error the remainder is lost.
Result<RequeueCounts> requeue_busy_split_remainder(sqlite::Database& db, std::int64_t folder_id,
                                                   std::vector<FilePrep> remainder,
                                                   std::deque<FilePrep>& queue);

void log_walk_batch_commit(std::string_view label, std::uint64_t held_ms,
                           std::size_t files_applied, std::uint64_t busy_budget_consumed_ms,
                           bool split, std::size_t files_requeued, std::size_t scan_jobs_requeued,
                           const WalkBatchRuntime& runtime);

// `throttle` is the catalogue's own (the library keeps it with its connections): each catalogue
// counts its batches since its last checkpoint.
void maybe_passive_wal_checkpoint(sqlite::Database& db, PoisonMutex<WalCheckpointState>& throttle,
                                  const WalkBatchRuntime& runtime);
// The same throttle for the folder walk: when the library has a checkpoint thread, the checkpoint
// runs there (its events once it has run) and the walk goes on at once; else on the write
// connection, taken for it.
void maybe_passive_wal_checkpoint(const LocalLibrary& library, const WalkBatchRuntime& runtime);

void maybe_emit_slow_write_guard_event(ScanSession& session, std::uint64_t held_ms, std::string_view label);
// A walk batch's commit leaves out the checkpoint a commit asks for whenever the log holds a
// thousand pages (SQLite's automatic one, or the library's checkpoint thread): the walk
// checkpoints on its own after its batches (throttled), and in a large catalogue every batch
// writes hundreds of index pages, so a checkpoint after every other batch would copy pages the
// next batches write again. The log's hard bound, a walk's larger one, still applies.
class AutomaticCheckpointPaused {
 public:
  explicit AutomaticCheckpointPaused(sqlite::Database& db);
  ~AutomaticCheckpointPaused();
  AutomaticCheckpointPaused(const AutomaticCheckpointPaused&) = delete;
  AutomaticCheckpointPaused& operator=(const AutomaticCheckpointPaused&) = delete;

 private:
  sqlite::Database& db_;
  std::int64_t restore_ = 0;
  db::CommitCheckpointsDeferred deferred_;
};


}  // namespace corvane::local::scanner::walk_batch
