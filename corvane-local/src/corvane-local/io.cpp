#include "corvane-local/io.hpp"

#include <pthread.h>

#include <deque>

#include "common/tracing.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::io {
namespace {

using Clock = std::chrono::steady_clock;
using tracing::Level;

constexpr std::string_view kTargetLibrary = "corvane_local::library";
constexpr std::string_view kTargetScan = "corvane_local::scan";
constexpr std::uint64_t kHeldWarnThresholdMs = 2000;
constexpr auto kFinalizeStaleAfter = std::chrono::seconds(60);
constexpr auto kSupervisorHolderLimit = std::chrono::seconds(30);

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A write guard is named by its taker's source file and line. The scan's own writers: the
// parallel drain's writer and the tag reading and materialisation; the bounded writer's records
// name their work ("parallel_drain", "materialize").
constexpr std::string_view kScanWriterMarks[] = {"parallel_drain", "materialize", "corvane-local/jobs/drain_writer.cpp",
                                                 "corvane-local/scanner/tags/"};
// The walk's batch commits and its reconcile chunks: a busy walk is waited for, never taken
// for a wedged drain.
constexpr std::string_view kWalkWriterMarks[] = {"walk_batch", "corvane-local/scanner/batch_commit.cpp",
                                                 "corvane-local/scanner/walk_ingest.cpp",
                                                 "corvane-local/scanner/scan_run.cpp"};

bool label_marks_scan_writer(std::string_view label, bool include_walk_batch) {
  for (std::string_view mark : kScanWriterMarks) {
    if (label.find(mark) != std::string_view::npos) return true;
  }
  if (!include_walk_batch) return false;
  for (std::string_view mark : kWalkWriterMarks) {
    if (label.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string timed_out_text(std::chrono::nanoseconds limit) {
  return std::string(kTimedOutPrefix) +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

namespace detail {
namespace {

// The threads of bounded calls. A thread whose operation returned waits a while for the next
// call instead of ending, so a scan does not start a thread per directory entry; a call that
// finds no waiting thread starts a new one, so an operation hung on a dead share never holds
// up another call.
class IoThreads {
 public:
  bool run(std::function<void()> body) {
    bool handed = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > queued_.size()) {
        queued_.push_back(std::move(body));
        handed = true;
      }
    }
    // Woken once the lock is free: a thread woken under it would only wait for it again.
    if (handed) {
      wake_.notify_one();
      return true;
    }
    try {
      std::thread([this, first = std::move(body)]() mutable { serve(std::move(first)); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  static constexpr auto kIdleLinger = std::chrono::seconds(30);

  void serve(std::function<void()> body) {
    for (;;) {
      body();
      body = nullptr;
      std::unique_lock lock(mutex_);
      ++waiting_;
      const bool woken = wake_.wait_for(lock, kIdleLinger, [this] { return !queued_.empty(); });
      --waiting_;
      if (!woken) return;
      body = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;  // guarded by mutex_
  std::size_t waiting_ = 0;                   // guarded by mutex_
};

// Never destroyed: detached threads may still use it while the process exits. A forked child
// has none of the parent's waiting threads, so it starts with a fresh set.
std::atomic<IoThreads*>& io_threads() {
  static std::atomic<IoThreads*> threads = [] {
    ::pthread_atfork(nullptr, nullptr, [] { io_threads().store(new IoThreads); });
    return new IoThreads;
  }();
  return threads;
}

}  // namespace

bool spawn_detached(std::function<void()> body) { return io_threads().load()->run(std::move(body)); }
}  // namespace detail

namespace {
thread_local bool g_enclosing_limit = false;
}  // namespace

EnclosingLimit::EnclosingLimit() : previous_(g_enclosing_limit) { g_enclosing_limit = true; }
EnclosingLimit::~EnclosingLimit() { g_enclosing_limit = previous_; }
bool EnclosingLimit::active() { return g_enclosing_limit; }

// ---- holder -----------------------------------------------------------------------------------

void note_write_mutex_holder(scanner::ScanSession& session, std::string label) {
  auto guard = session.write_mutex_holder.lock();
  if (guard.was_poisoned()) return;
  *guard = WriteMutexHolder{std::move(label), Clock::now()};
}

void clear_write_mutex_holder(scanner::ScanSession& session) {
  auto guard = session.write_mutex_holder.lock();
  if (guard.was_poisoned()) return;
  guard->reset();
}

std::optional<std::pair<std::string, std::chrono::nanoseconds>> write_mutex_holder_snapshot(
    scanner::ScanSession& session) {
  auto guard = session.write_mutex_holder.lock();
  if (guard.was_poisoned() || !guard->has_value()) return std::nullopt;
  return std::make_pair((*guard)->label, Clock::now() - (*guard)->since);
}

void log_write_mutex_busy_after(scanner::ScanSession& session, std::uint64_t waited_ms) {
  std::string label = "unknown";
  std::uint64_t held = 0;
  if (auto holder = write_mutex_holder_snapshot(session)) {
    label = holder->first;
    held = whole_ms(holder->second);
  }
  tracing::emit(Level::Warn, kTargetLibrary,
                "write mutex busy after " + std::to_string(waited_ms) + "ms — holder=" + label +
                    " held_ms=" + std::to_string(held));
}

void record_write_guard_held_ms(scanner::ScanSession& session, std::uint64_t held_ms, std::string_view label) {
  std::uint64_t current = session.write_guard_held_ms_max.load();
  while (held_ms > current && !session.write_guard_held_ms_max.compare_exchange_weak(current, held_ms)) {
  }
  if (held_ms < kHeldWarnThresholdMs) return;
  tracing::emit(Level::Warn, kTargetScan,
                "[scan] write_guard_held_ms=" + std::to_string(held_ms) +
                    " label=" + std::string(label),
                {{"held_ms", held_ms},
                 {"label", label},
                 {"threshold_ms", kHeldWarnThresholdMs},
                 {"event", "write_guard_held_ms"}});
}

std::uint64_t write_guard_held_ms_session_max(const scanner::ScanSession& session) {
  return session.write_guard_held_ms_max.load();
}

// ---- finalize and supervisor ---------------------------------------------------------------

void note_finalize_batch_committed(scanner::ScanSession& session, std::uint32_t rows, std::uint64_t ms) {
  {
    auto guard = session.last_finalize_batch.lock();
    if (!guard.was_poisoned()) *guard = Clock::now();
  }
  tracing::emit(Level::Debug, kTargetScan,
                "[scan] finalize_batch rows=" + std::to_string(rows) + " ms=" + std::to_string(ms));
}

std::optional<Clock::time_point> last_finalize_batch_at(scanner::ScanSession& session) {
  auto guard = session.last_finalize_batch.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

bool should_defer_supervisor_for_parallel_writer(scanner::ScanSession& session,
                                                 std::chrono::nanoseconds max_held) {
  auto holder = write_mutex_holder_snapshot(session);
  if (!holder) return false;
  if (holder->second > max_held) return false;
  auto last = last_finalize_batch_at(session);
  if (!last || Clock::now() - *last > kFinalizeStaleAfter) return false;
  return label_marks_scan_writer(holder->first, true);
}

std::optional<Escalation> supervisor_escalation_trigger(scanner::ScanSession& session) {
  if (session.finalize_sweep_active.load() && last_finalize_batch_at(session)) {
    auto last = last_finalize_batch_at(session);
    const auto since = last ? Clock::now() - *last : std::chrono::nanoseconds(0);
    if (!last || since > kFinalizeStaleAfter) {
      return Escalation{"finalize_batch_stale", last ? whole_ms(since) : 0};
    }
  }
  auto holder = write_mutex_holder_snapshot(session);
  if (!holder) return std::nullopt;
  if (holder->second < kSupervisorHolderLimit) return std::nullopt;
  if (should_defer_supervisor_for_parallel_writer(session, kSupervisorHolderLimit)) return std::nullopt;
  const bool scan_writer = label_marks_scan_writer(holder->first, false);
  return Escalation{scan_writer ? "finalize_batch_stale" : "write_guard_held",
                    whole_ms(holder->second)};
}

// ---- scan loops and reset priority ---------------------------------------------------------

void record_scan_loop_detected(scanner::ScanSession& session, std::uint64_t pending_jobs, std::string_view detail) {
  const std::uint64_t ordinal = session.scan_loops_detected.fetch_add(1) + 1;
  tracing::emit(Level::Error, kTargetScan,
                "[scan] scan_loop_detected pending_jobs=" + std::to_string(pending_jobs) +
                    " detail=" + std::string(detail),
                {{"pending_jobs", pending_jobs},
                 {"detail", detail},
                 {"ordinal", ordinal},
                 {"event", "scan_loop_detected"}});
}

std::uint64_t scan_loop_detected_count(const scanner::ScanSession& session) {
  return session.scan_loops_detected.load();
}

void set_catalog_reset_priority(scanner::ScanSession& session, bool on) {
  session.catalog_reset_priority.store(on);
}

bool catalog_reset_priority(const scanner::ScanSession& session) { return session.catalog_reset_priority.load(); }

void wait_while_catalog_reset_parked(const scanner::ScanSession& session, std::string_view label) {
  if (!catalog_reset_priority(session)) return;
  tracing::emit(Level::Info, kTargetScan, "parked at batch boundary — catalog maintenance priority",
                {{"label", label}});
  while (catalog_reset_priority(session)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  tracing::emit(Level::Info, kTargetScan, "resumed after catalog maintenance", {{"label", label}});
}

}  // namespace corvane::local::io
