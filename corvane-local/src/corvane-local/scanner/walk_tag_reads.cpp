#include "corvane-local/scanner/walk_tag_reads.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <vector>

#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"

namespace corvane::local::scanner {
namespace {

using Clock = std::chrono::steady_clock;

void finish_read(PendingTagRead& pending, jobs::TagDecodeResult result) {
  std::lock_guard lock(pending.mutex);
  pending.result.emplace(std::move(result));
  pending.done = true;
  pending.ready.notify_all();
}

jobs::TagDecodeResult read_failure(const std::string& path, std::string_view why) {
  return jobs::TagDecodeFailure{true, std::nullopt, errors::tag_read(path, why).message};
}

}  // namespace

struct WalkTagReads::Shared {
  struct Read {
    std::string path;
    std::shared_ptr<PendingTagRead> pending;
  };
  // One thread's state, guarded by `mutex`.
  struct Runner {
    const Read* reading = nullptr;  // the read running now (on the thread's stack)
    Clock::time_point read_started{};
    bool given_up = false;
    bool ended = false;
  };

  Shared(const LocalLibrary& owner, std::shared_ptr<jobs::JobHandlers> work, std::chrono::nanoseconds limit)
      : library(owner), handlers(std::move(work)), read_limit(limit) {}

  // A copy of the handle: a thread given up may still be reading with it when the owner is gone.
  LocalLibrary library;
  const std::shared_ptr<jobs::JobHandlers> handlers;
  const std::chrono::nanoseconds read_limit;
  bool inline_reads = false;  // no thread could be started

  std::mutex mutex;
  std::condition_variable wake;     // the threads wait here for reads
  std::condition_variable changed;  // the owner waits here for its threads to end
  std::deque<Read> queued;          // guarded by mutex
  bool stopping = false;            // guarded by mutex
  std::list<Runner> runners;        // guarded by mutex

  jobs::TagDecodeResult read(const std::string& path) {
    try {
      return handlers->decode_walked_file(library, path);
    } catch (...) {
      return read_failure(path, "tag read panicked");
    }
  }
  jobs::TagDecodeResult overrun(const std::string& path) {
    try {
      return handlers->walked_file_read_overran(library, path, read_limit);
    } catch (...) {
      return read_failure(path, "tag read panicked");
    }
  }
};

namespace {

using ReadsShared = WalkTagReads::Shared;

void serve_reads(const std::shared_ptr<ReadsShared>& shared, ReadsShared::Runner& runner);

// Starts one more thread; the caller holds `shared->mutex`.
bool start_reader(const std::shared_ptr<ReadsShared>& shared) {
  ReadsShared::Runner& runner = shared->runners.emplace_back();
  if (io::detail::spawn_detached([shared, &runner] { serve_reads(shared, runner); })) return true;
  shared->runners.pop_back();
  return false;
}

// One thread's reads. After each read the thread looks whether it was given up meanwhile: the
// read's answer was then given by whoever gave it up, and the thread ends touching nothing but
// the shared state.
void serve_reads(const std::shared_ptr<ReadsShared>& shared, ReadsShared::Runner& runner) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queued.empty(); });
    if (shared->queued.empty()) break;
    const ReadsShared::Read read = std::move(shared->queued.front());
    shared->queued.pop_front();
    runner.reading = &read;
    runner.read_started = Clock::now();
    lock.unlock();
    jobs::TagDecodeResult result = shared->read(read.path);
    lock.lock();
    if (runner.given_up) return;
    runner.reading = nullptr;
    lock.unlock();
    finish_read(*read.pending, std::move(result));
    lock.lock();
  }
  runner.ended = true;
  shared->changed.notify_all();
}

// Gives up the threads whose read has run past its limit, starting one in the place of each
// unless the owner stops; the caller holds `shared->mutex`. The reads given up are added to
// `overrun`, for the caller to answer once it let go of the lock, and so are the queued ones
// when no thread is left to read them (as `stranded`). Returns when the next running read
// reaches its limit.
Clock::time_point give_up_overrun_tag_reads_locked(const std::shared_ptr<ReadsShared>& shared,
                                               std::vector<ReadsShared::Read>& overrun,
                                               std::vector<ReadsShared::Read>& stranded) {
  const auto now = Clock::now();
  auto next = now + shared->read_limit;
  std::size_t replacements = 0;
  for (ReadsShared::Runner& runner : shared->runners) {
    if (runner.given_up || runner.ended || runner.reading == nullptr) continue;
    const auto deadline = runner.read_started + shared->read_limit;
    if (now < deadline) {
      next = std::min(next, deadline);
      continue;
    }
    runner.given_up = true;
    overrun.push_back(*runner.reading);
    runner.reading = nullptr;
    if (!shared->stopping) ++replacements;
  }
  if (replacements == 0) return next;
  for (std::size_t i = 0; i < replacements; ++i) {
    if (!start_reader(shared)) break;
  }
  const bool any_left = std::any_of(shared->runners.begin(), shared->runners.end(),
                                    [](const ReadsShared::Runner& runner) { return !runner.given_up && !runner.ended; });
  if (!any_left) {
    for (ReadsShared::Read& read : shared->queued) stranded.push_back(std::move(read));
    shared->queued.clear();
  }
  return next;
}

void answer_given_up(ReadsShared& shared, std::vector<ReadsShared::Read>& overrun, std::vector<ReadsShared::Read>& stranded) {
  for (const ReadsShared::Read& read : overrun) finish_read(*read.pending, shared.overrun(read.path));
  for (const ReadsShared::Read& read : stranded) finish_read(*read.pending, read_failure(read.path, "tag read worker disconnected"));
  overrun.clear();
  stranded.clear();
}

}  // namespace

WalkTagReads::WalkTagReads(const LocalLibrary& library, std::shared_ptr<jobs::JobHandlers> handlers,
                           unsigned threads, std::chrono::nanoseconds read_limit)
    : shared_(std::make_shared<Shared>(library, std::move(handlers), read_limit)) {
  std::lock_guard lock(shared_->mutex);
  for (unsigned i = 0; i < threads; ++i) {
    if (!start_reader(shared_)) break;
  }
  shared_->inline_reads = shared_->runners.empty();
}

WalkTagReads::~WalkTagReads() {
  std::deque<ReadsShared::Read> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queued);
  }
  shared_->wake.notify_all();
  for (const ReadsShared::Read& read : dropped) finish_read(*read.pending, read_failure(read.path, "tag read not started"));
  std::vector<ReadsShared::Read> overrun, stranded;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    const bool running = std::any_of(shared_->runners.begin(), shared_->runners.end(),
                                     [](const ReadsShared::Runner& runner) { return !runner.given_up && !runner.ended; });
    if (!running) break;
    const auto next = give_up_overrun_tag_reads_locked(shared_, overrun, stranded);
    if (!overrun.empty() || !stranded.empty()) {
      lock.unlock();
      answer_given_up(*shared_, overrun, stranded);
      lock.lock();
      continue;
    }
    shared_->changed.wait_until(lock, next);
  }
}

std::shared_ptr<PendingTagRead> WalkTagReads::queue(std::string path) {
  auto pending = std::make_shared<PendingTagRead>();
  if (shared_->inline_reads) {
    finish_read(*pending, shared_->read(path));
    return pending;
  }
  pending->reads = this;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queued.push_back(ReadsShared::Read{std::move(path), pending});
  }
  shared_->wake.notify_one();
  return pending;
}

Clock::time_point WalkTagReads::give_up_overrun_reads() {
  std::vector<ReadsShared::Read> overrun, stranded;
  Clock::time_point next;
  {
    std::lock_guard lock(shared_->mutex);
    next = give_up_overrun_tag_reads_locked(shared_, overrun, stranded);
  }
  answer_given_up(*shared_, overrun, stranded);
  return next;
}

jobs::TagDecodeResult settle_tag_read(PendingTagRead& pending) {
  WalkTagReads* const reads = pending.reads;
  std::unique_lock lock(pending.mutex);
  while (!pending.done) {
    if (reads == nullptr) {
      pending.ready.wait(lock, [&] { return pending.done; });
      break;
    }
    // The waiter keeps the reads' time limit: a thread whose read overran is given up.
    lock.unlock();
    const auto next = reads->give_up_overrun_reads();
    lock.lock();
    pending.ready.wait_until(lock, next, [&] { return pending.done; });
  }
  return std::move(*pending.result);
}

}  // namespace corvane::local::scanner
