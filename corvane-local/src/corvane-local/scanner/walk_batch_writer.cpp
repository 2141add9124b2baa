#include "corvane-local/scanner/walk_batch_writer.hpp"

#include <iterator>
#include <utility>

#include "common/thread_name.hpp"

namespace corvane::local::scanner {

namespace {
// Batches that may wait behind the one being written.
constexpr std::size_t kQueuedBatches = 1;
}  // namespace

WalkBatchWriter::WalkBatchWriter(walk_batch::WalkBatchRuntime runtime, Commit commit)
    : WalkBatchWriter(std::move(runtime), Prepare(), std::move(commit)) {}

WalkBatchWriter::WalkBatchWriter(walk_batch::WalkBatchRuntime runtime, Prepare prepare, Commit commit)
    : prepare_(std::move(prepare)), commit_(std::move(commit)), runtime_(std::move(runtime)) {
  thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
  if (prepare_) preparing_ = std::jthread([this](std::stop_token stop) { ready(std::move(stop)); });
}

WalkBatchWriter::~WalkBatchWriter() {
  {
    std::lock_guard lock(mutex_);
    queued_.clear();
    readied_.clear();
  }
  // The batch being readied, if any, is dropped once ready; the one being written finishes.
  thread_.request_stop();
  preparing_.request_stop();
  changed_.notify_all();
}

Status WalkBatchWriter::hand_over(PendingBatch& pending, walk_batch::WalkBatchRuntime& walk_runtime,
                                  std::string_view label) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_.has_value() || waiting() < kQueuedBatches; });
    if (failed_) return *failed_;
    queued_.push_back(Queued{std::move(pending), label});
    pending.clear();
    walk_runtime = runtime_;
  }
  changed_.notify_all();
  return {};
}

WalkBatchWriter::Finished WalkBatchWriter::finish(PendingBatch& last, std::string_view label) {
  {
    std::unique_lock lock(mutex_);
    if (!failed_) {
      queued_.push_back(Queued{std::move(last), label});
      last.clear();
    }
  }
  changed_.notify_all();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_.has_value() || (waiting() == 0 && !writing_); });
  }
  thread_.request_stop();
  preparing_.request_stop();
  changed_.notify_all();
  if (preparing_.joinable()) preparing_.join();
  if (thread_.joinable()) thread_.join();
  Finished finished{failed_ ? Status(*failed_) : Status{}, counters_, runtime_};
  return finished;
}

void WalkBatchWriter::ready(std::stop_token stop) {
  thread_name::set_current("scan-batch-readier");
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [this] { return !queued_.empty(); });
      if (queued_.empty()) return;
      next = std::move(queued_.front());
      queued_.pop_front();
      readying_ = true;
    }
    prepare_(next.files);
    {
      std::lock_guard lock(mutex_);
      readying_ = false;
      // A failed commit (or the writer's end) dropped what waited: so is this one.
      if (!failed_ && !stop.stop_requested()) readied_.push_back(std::move(next));
    }
    changed_.notify_all();
  }
}

void WalkBatchWriter::serve(std::stop_token stop) {
  thread_name::set_current("scan-batch-writer");
  std::deque<Queued>& ready_to_write = prepare_ ? readied_ : queued_;
  for (;;) {
    Queued next;
    walk_batch::WalkBatchRuntime runtime;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [&ready_to_write] { return !ready_to_write.empty(); });
      if (ready_to_write.empty()) return;
      next = std::move(ready_to_write.front());
      ready_to_write.pop_front();
      writing_ = true;
      runtime = runtime_;
    }
    changed_.notify_all();
    carried_.insert(carried_.end(), std::make_move_iterator(next.files.begin()),
                    std::make_move_iterator(next.files.end()));
    Status committed;
    if (!carried_.empty() || prepare_) committed = commit_(carried_, counters_, runtime, next.label);
    {
      std::lock_guard lock(mutex_);
      runtime_ = runtime;
      writing_ = false;
      if (!committed) {
        failed_ = committed.error();
        queued_.clear();
        readied_.clear();
      }
    }
    changed_.notify_all();
  }
}

void add_commit_counters(WalkCounters& walk, const WalkCounters& commits) {
  walk.files_added += commits.files_added;
  walk.files_updated += commits.files_updated;
  walk.files_skipped += commits.files_skipped;
  walk.files_failed += commits.files_failed;
}

}  // namespace corvane::local::scanner
