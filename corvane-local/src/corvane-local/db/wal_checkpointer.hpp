#pragma once
// Checkpoints of the catalogue's write-ahead log on a thread and connection of their own.
//
// A checkpoint copies the log's pages into the catalogue file and waits for the disk twice. Run
// inside a commit (SQLite's automatic checkpoint) or by a writer after its batch, that wait holds
// the engine's only write connection. Here the writers' commits only ask for one; a passive
// checkpoint never blocks a writer or a reader. The log stays bounded: past `kHardLimitPages`
// (`kDeferredHardLimitPages` for a walk's commits) a commit checkpoints on its own connection,
// as the automatic checkpoint would, after any checkpoint already running here has finished. A
// log that keeps growing is checkpointed once per `kSoftLimitPages` new pages rather than after
// every commit. The checkpoint's connection syncs as the write connection does (WAL, synchronous
// NORMAL), so what survives a crash is unchanged.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::db {

class WalCheckpointer {
 public:
  // The log size at which a commit asks for a checkpoint: SQLite's own automatic threshold.
  static constexpr int kSoftLimitPages = 1000;
  // The log size at which a commit checkpoints itself instead of waiting for this thread.
  static constexpr int kHardLimitPages = 8 * kSoftLimitPages;
  // The same for the commits of a writer that checkpoints on its own (the folder walk, see
  // `CommitCheckpointsDeferred`). Such a writer commits batch after batch, so the log only starts
  // over after a checkpoint its own commit runs: at the usual limit a first walk of a large
  // library stopped for one every eight thousand pages, copying most of the log and waiting for
  // the disk twice, on the only write connection. The write connection trims a longer log back
  // to about the usual limit once it starts over (`journal_size_limit`).
  static constexpr int kDeferredHardLimitPages = 64 * kSoftLimitPages;

  // Opens the checkpoint's connection to `db_path` and starts its thread; fails when either
  // cannot be had (the caller then keeps checkpointing on its write connection).
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& db_path);
  // Stops the thread after the checkpoint asked for last, if any, has run.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Asks for a passive checkpoint soon. Requests made while one waits share it; `done` runs on
  // this thread with its outcome.
  void request(std::function<void(const Status&)> done = {});
  // The write connection's log hook (see sqlite::Database::set_wal_hook).
  void after_commit(const sqlite::Database::WalCommit& commit);
  // Waits until nothing is asked for or running (tests and benchmarks).
  void wait_idle();

 private:
  explicit WalCheckpointer(sqlite::Database db);
  void run();
  // Asks this thread for a checkpoint when a commit of a log of `pages` calls for one; true when
  // the log is past the hard limit and the commit must checkpoint itself.
  bool note_commit(int pages);

  std::mutex mutex_;  // guards everything below up to thread_
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool requested_ = false;
  bool running_ = false;
  bool held_by_commit_ = false;
  bool stopping_ = false;
  int pages_at_last_commit_ = 0;
  int pages_when_asked_ = 0;  // the log's size at the last checkpoint a commit asked for
  std::vector<std::function<void(const Status&)>> done_;
  sqlite::Database db_;  // used by the thread only
  std::thread thread_;
};

// While one lives on a thread, commits on that thread below `hard_limit_pages` leave
// checkpoints to explicit requests: a writer with a throttle of its own (the folder walk) keeps
// it. Past that limit the commit checkpoints itself. The innermost one on a thread holds.
class CommitCheckpointsDeferred {
 public:
  explicit CommitCheckpointsDeferred(int hard_limit_pages = WalCheckpointer::kDeferredHardLimitPages);
  ~CommitCheckpointsDeferred();
  CommitCheckpointsDeferred(const CommitCheckpointsDeferred&) = delete;
  CommitCheckpointsDeferred& operator=(const CommitCheckpointsDeferred&) = delete;

 private:
  int outer_limit_;
};

}  // namespace corvane::local::db
