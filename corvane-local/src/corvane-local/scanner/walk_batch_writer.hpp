#pragma once
// The walk's batch commits on a thread of their own, so that the walk lists and prepares the
// next files while a batch is written. Batches are committed in the order they were handed over;
// at most one waits behind the one being written, so the walk never holds more than two batches
// beyond its own. The first failed commit stops the writer and is the walk's error, as a commit
// on the walk thread would have been.
//
// A writer may also ready each batch before its commit, on a second thread, while the batch
// before it is written: the one batch that waits is then the one being readied.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "corvane-local/scanner/file_prep.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/walk_counters.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {

class WalkBatchWriter {
 public:
  // Commits what it holds (the batch given and any files an earlier commit left, before it)
  // with the writer's own tallies and batch sizing; what it leaves in `pending` (a split batch's
  // remainder) goes first into the next commit.
  using Commit = std::function<Status(PendingBatch& pending, WalkCounters& counters,
                                      walk_batch::WalkBatchRuntime& runtime, std::string_view label)>;

  // Readies a batch for its commit; it may take the batch's files for the commit to find,
  // leaving the batch empty.
  using Prepare = std::function<void(PendingBatch& batch)>;

  WalkBatchWriter(walk_batch::WalkBatchRuntime runtime, Commit commit);
  // With a preparing stage, each batch handed over is readied by `prepare`, then given to one
  // commit of its own, empty or not, in the order handed over.
  WalkBatchWriter(walk_batch::WalkBatchRuntime runtime, Prepare prepare, Commit commit);
  // Batches still queued are dropped; the one being written finishes first.
  ~WalkBatchWriter();
  WalkBatchWriter(const WalkBatchWriter&) = delete;
  WalkBatchWriter& operator=(const WalkBatchWriter&) = delete;

  // Hands `pending` over (it is left empty) once there is room, and gives the sizing the writer
  // now uses to `walk_runtime`. The error is that of an earlier failed commit; `pending` is then
  // kept.
  // `label` names the batch in the commit's log lines (a literal: it outlives the writer).
  Status hand_over(PendingBatch& pending, walk_batch::WalkBatchRuntime& walk_runtime,
                   std::string_view label);

  // What the writer's commits did, once every batch handed over is written or the writer
  // stopped on an error.
  struct Finished {
    Status status;
    WalkCounters counters;  // the commits' own tallies (added, updated, skipped, failed)
    walk_batch::WalkBatchRuntime runtime;
  };
  // Hands over the walk's last files (with a split batch's remainder still held, they are
  // committed even when `last` is empty), waits until every batch is written or a commit
  // failed, and stops the thread.
  Finished finish(PendingBatch& last, std::string_view label);

 private:
  struct Queued {
    PendingBatch files;
    std::string_view label;
  };
  void serve(std::stop_token stop);
  void ready(std::stop_token stop);
  // Batches handed over and not yet taken for a commit.
  std::size_t waiting() const { return queued_.size() + readied_.size() + (readying_ ? 1 : 0); }

  Prepare prepare_;
  Commit commit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Queued> queued_;                  // guarded by mutex_: handed over, not yet readied
  std::deque<Queued> readied_;                 // guarded by mutex_: readied, for the commits
  bool readying_ = false;                      // guarded by mutex_
  bool writing_ = false;                       // guarded by mutex_
  std::optional<Error> failed_;                // guarded by mutex_
  walk_batch::WalkBatchRuntime runtime_;       // guarded by mutex_ (written by the thread between batches)
  WalkCounters counters_;                      // only the thread, then finish()
  PendingBatch carried_;                       // only the thread: files an earlier commit left
  std::jthread thread_;
  std::jthread preparing_;  // only with a preparing stage
};

// Adds the commits' tallies to the walk's own.
void add_commit_counters(WalkCounters& walk, const WalkCounters& commits);

}  // namespace corvane::local::scanner
