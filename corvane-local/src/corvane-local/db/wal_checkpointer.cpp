#include "corvane-local/db/wal_checkpointer.hpp"

#include <system_error>

#include "common/tracing.hpp"
#include "corvane-local/db/connection.hpp"

namespace corvane::local::db {
namespace {

constexpr std::string_view kTarget = "corvane_local::db";

// The hard limit of the innermost `CommitCheckpointsDeferred` on this thread; 0 without one.
thread_local int DEFERRED_HARD_LIMIT = 0;

void log_failed(std::string_view where, const Status& ran) {
  tracing::emit(tracing::Level::Warn, kTarget, "write-ahead log checkpoint failed",
                {{"where", where}, {"error", ran.error().message}});
}

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& db_path) {
  auto db = open_connection(db_path);
  if (!db) return std::move(db).error();
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(std::move(*db)));
  try {
    checkpointer->thread_ = std::thread([raw = checkpointer.get()] { raw->run(); });
  } catch (const std::system_error& failed) {
    return Error(std::string("checkpoint thread could not be started: ") + failed.what());
  }
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite::Database db) : db_(std::move(db)) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::request(std::function<void(const Status&)> done) {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (done) done_.push_back(std::move(done));
  }
  wake_.notify_one();
}

void WalCheckpointer::after_commit(const sqlite::Database::WalCommit& commit) {
  if (!note_commit(commit.pages())) return;
  // This thread has fallen behind the writers: the commit checkpoints as the automatic
  // checkpoint would, once a checkpoint already running here is done (two at once would only
  // have the second give up).
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_ && !held_by_commit_; });
    held_by_commit_ = true;
  }
  const Status ran = commit.checkpoint_passive();
  {
    std::lock_guard lock(mutex_);
    held_by_commit_ = false;
  }
  wake_.notify_all();
  idle_.notify_all();
  if (!ran) log_failed("commit", ran);
}

bool WalCheckpointer::note_commit(int pages) {
  {
    std::lock_guard lock(mutex_);
    // A log smaller than at the commit before has started over.
    if (pages < pages_at_last_commit_) pages_when_asked_ = 0;
    pages_at_last_commit_ = pages;
    if (pages >= (DEFERRED_HARD_LIMIT != 0 ? DEFERRED_HARD_LIMIT : kHardLimitPages)) return true;
    if (pages < kSoftLimitPages || DEFERRED_HARD_LIMIT != 0) return false;
    // A log that a busy writer keeps growing is checkpointed once per thousand new pages, not
    // after every commit: each checkpoint waits for the disk twice, and a page written again
    // meanwhile is copied once. Close to the hard limit every commit asks, so that the commit
    // there is left one commit's pages to copy.
    const bool near_hard_limit = pages + kSoftLimitPages >= kHardLimitPages;
    if (pages - pages_when_asked_ < kSoftLimitPages && !near_hard_limit) return false;
    pages_when_asked_ = pages;
  }
  request();
  return false;
}

void WalCheckpointer::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !requested_ && !running_ && !held_by_commit_; });
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return (requested_ && !held_by_commit_) || (stopping_ && !requested_); });
    if (!requested_) return;
    requested_ = false;
    running_ = true;
    std::vector<std::function<void(const Status&)>> done = std::move(done_);
    done_.clear();
    lock.unlock();
    const Status ran = db_.exec("PRAGMA wal_checkpoint(PASSIVE);");
    for (const auto& report : done) report(ran);
    if (!ran && done.empty()) log_failed("checkpoint thread", ran);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
}

CommitCheckpointsDeferred::CommitCheckpointsDeferred(int hard_limit_pages) : outer_limit_(DEFERRED_HARD_LIMIT) {
  DEFERRED_HARD_LIMIT = hard_limit_pages;
}
CommitCheckpointsDeferred::~CommitCheckpointsDeferred() { DEFERRED_HARD_LIMIT = outer_limit_; }

}  // namespace corvane::local::db
