#pragma once
// The parallel scan drain: N workers claim the pending read-tags jobs of a set of folders and
// read each file off the write connection under a time limit; one writer commits their results
// in batches. Results of a superseded scan generation are never committed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "corvane-local/jobs/channel.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/jobs/job.hpp"
#include "corvane-local/jobs/scan_generation.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::jobs::parallel_drain {

using FolderRegistry = std::shared_ptr<PoisonMutex<std::vector<std::int64_t>>>;

FolderRegistry parallel_drain_folder_ids(std::vector<std::int64_t> folder_ids);
void register_parallel_drain_folder(const FolderRegistry& registry, std::int64_t folder_id);
std::vector<std::int64_t> snapshot_parallel_drain_folder_ids(const FolderRegistry& registry);

struct ParallelScanDrainOptions {
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  ScanGenerationFence generation;
  std::shared_ptr<std::atomic<bool>> refuse_commits = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> heartbeat = [] {};
  std::size_t workers = 4;
  bool adaptive = true;
  // The time limit of one job's file I/O; none: by job type (job_io_limit).
  std::optional<std::chrono::nanoseconds> io_limit;
};

// One job's I/O result on its way to the writer.
struct PersistWork {
  enum class Kind { ReadTags, TagReadFailed, ArtworkPrepared, ArtworkNothing, Hashed, Skip, Failed };
  Kind kind = Kind::Failed;
  ClaimedJob job;
  std::shared_ptr<const DecodedTags> tags;     // ReadTags
  bool mark_file_error = false;                 // TagReadFailed
  std::optional<std::int64_t> error_file_id;    // TagReadFailed
  std::shared_ptr<const ArtworkPlan> artwork;   // ArtworkPrepared
  std::int64_t hashed_file_id = 0;              // Hashed
  std::string text;  // Hashed: the digest; Skip: the reason; Failed, TagReadFailed: the error
};

struct WriterRequest {
  AckSender ack;
  PersistWork work;
  std::uint64_t claim_generation = 0;
};

// The per-job I/O limit and acknowledgement limit by kind.
std::chrono::seconds job_io_limit(std::string_view job_type);
std::chrono::seconds ack_limit(std::string_view job_type);

PersistWork run_job_io(const LocalLibrary& library, const ClaimedJob& job);
// What a read-tags decode hands to the writer.
PersistWork persist_work_of_decode(const ClaimedJob& job, TagDecodeResult decoded);

// A job result sent to the writer whose acknowledgement the worker has not yet received.
struct SentJob {
  ClaimedJob job;
  std::shared_ptr<AckSlot> slot;
  std::chrono::steady_clock::time_point ack_deadline;
};

// The jobs one worker has in hand. A worker runs each job's file I/O on its own thread; when
// that I/O overruns its limit, the drain's monitor gives all of this to a replacement worker
// and the overrunning thread is left to finish on its own, its result dropped.
struct WorkerJobs {
  std::size_t worker_index = 0;
  std::deque<ClaimedJob> claimed;  // claimed, not yet run
  std::size_t check_supply_at = 0;  // the writer's supply is looked at once this few are left
  // The job whose I/O runs, with its claim generation and start.
  std::optional<ClaimedJob> current;
  std::uint64_t current_generation = 0;
  std::chrono::steady_clock::time_point current_started;
  std::deque<SentJob> sent;
  std::optional<QueueSender<WriterRequest>> writer;
  // Set while a step of the current job's I/O with a shorter limit of its own runs (see
  // WatchedStep): what the job yields when that step overruns.
  std::function<TagDecodeResult()> overrun;
};

struct WorkerSlot {
  std::size_t index = 0;
  std::mutex mutex;
  // Set while the current job's I/O runs; the worker touches `jobs` only while it is unset.
  std::optional<std::chrono::steady_clock::time_point> io_deadline;  // guarded by mutex
  std::chrono::nanoseconds io_limit{};                                // guarded by mutex
  bool abandoned = false;                                             // guarded by mutex
  WorkerJobs jobs;
};

// A step of a drain worker's job I/O with a time limit of its own, shorter than the job's, run
// on the worker's own thread. When it overruns, the drain's monitor gives the worker's jobs to
// a replacement, which ends the job with `on_overrun`'s outcome (under what is left of the
// job's own limit); the overrunning thread is left to finish on its own. Outside a drain
// worker nothing is watched: `available()` is false and the caller bounds the step itself.
class WatchedStep {
 public:
  static bool available();
  WatchedStep(std::chrono::nanoseconds limit, std::function<TagDecodeResult()> on_overrun);
  ~WatchedStep();
  WatchedStep(const WatchedStep&) = delete;
  WatchedStep& operator=(const WatchedStep&) = delete;
  // Ends the step: false when it overran and its job went to a replacement, whose outcome
  // stands; the caller then drops whatever the step produced.
  bool finish();

 private:
  WorkerSlot* slot_;
  std::optional<std::chrono::steady_clock::time_point> job_deadline_;
  bool finished_ = false;
};

// One thread of a drain, which says when it has ended: stopping the drain waits for that until
// its deadline and joins a thread only once it has ended, so a bounded join needs no thread of
// its own. A thread still running at the deadline is given up (see join_handle_bounded).
class DrainThread {
 public:
  DrainThread() = default;
  // Throws std::system_error when the operating system refuses the thread.
  template <typename Body>
  explicit DrainThread(Body body) : ended_(std::make_shared<Ended>()) {
    thread_ = std::thread([ended = ended_, body = std::move(body)]() mutable {
      const SaysEnded on_exit{*ended};
      body();
    });
  }
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }

 private:
  friend bool join_handle_bounded(DrainThread thread, std::chrono::steady_clock::time_point deadline);

  struct Ended {
    std::mutex mutex;
    std::condition_variable said;
    bool ended = false;  // guarded by mutex
  };
  struct SaysEnded {
    Ended& ended;
    ~SaysEnded() {
      {
        std::lock_guard lock(ended.mutex);
        ended.ended = true;
      }
      ended.said.notify_all();
    }
  };

  std::thread thread_;
  std::shared_ptr<Ended> ended_;
};

// Everything the drain's threads share; lives until the last of them lets go.
struct DrainShared {
  DrainShared(LocalLibrary engine, FolderRegistry registry,
              std::shared_ptr<std::atomic<bool>> stop, ScanGenerationFence fence,
              std::shared_ptr<std::atomic<bool>> refuse, std::function<void()> beat)
      : library(std::move(engine)),
        folders(std::move(registry)),
        stop_requested(std::move(stop)),
        generation(std::move(fence)),
        refuse_commits(std::move(refuse)),
        heartbeat(std::move(beat)) {}

  LocalLibrary library;
  FolderRegistry folders;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  ScanGenerationFence generation;
  std::shared_ptr<std::atomic<bool>> refuse_commits;
  std::function<void()> heartbeat;

  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> inflight{0};
  std::atomic<std::uint64_t> writer_pending{0};
  // Results sent to the writer that it has not yet answered (workers collect answers later).
  std::atomic<std::uint64_t> writer_unanswered{0};
  std::atomic<std::size_t> active_limit{0};
  std::optional<std::chrono::nanoseconds> io_limit;

  // Moves on when the writer has committed a batch, when the last job in flight is settled and
  // when the drain is asked to stop: what the drain's waiters wait for.
  std::mutex progress_mutex;
  std::condition_variable progress;
  std::uint64_t progress_seq = 0;  // guarded by progress_mutex
  void note_progress() {
    {
      std::lock_guard lock(progress_mutex);
      ++progress_seq;
    }
    progress.notify_all();
  }

  // The acknowledgements still awaited, one list per worker index so that workers do not
  // contend for one lock at every job; a shutdown answers them all.
  using AckList = PoisonMutex<std::deque<std::shared_ptr<AckSlot>>>;
  std::vector<std::unique_ptr<AckList>> pending_acks;
  AckList& acks_of(std::size_t index) { return *pending_acks[index % pending_acks.size()]; }

  // The latest job reads' durations, written without a lock by every worker.
  static constexpr std::size_t kLatencyWindow = 32;
  std::array<std::atomic<std::int64_t>, kLatencyWindow> read_latency_ns{};
  std::atomic<std::uint64_t> read_latency_count{0};
  void observe_latency(std::chrono::nanoseconds took) {
    read_latency_ns[read_latency_count.fetch_add(1) % kLatencyWindow].store(took.count());
  }
  std::deque<std::chrono::nanoseconds> latency_window() const {
    const std::size_t n = std::min<std::uint64_t>(read_latency_count.load(), kLatencyWindow);
    std::deque<std::chrono::nanoseconds> window;
    for (std::size_t i = 0; i < n; ++i) {
      // A slot counted but not yet written reads 0: left out.
      if (const std::int64_t ns = read_latency_ns[i].load(); ns > 0) window.emplace_back(ns);
    }
    return window;
  }

  std::shared_ptr<BoundedQueue<WriterRequest>> writer_queue;

  // The jobs the writer claims for the workers inside the transactions it holds anyway, handed
  // out from memory: a worker asks before it runs out and takes what was claimed for its index.
  struct WorkerSupply {
    std::deque<ClaimedJob> claimed;  // claimed for this worker index, not yet taken
    std::size_t wanted = 0;          // how many it asks for; 0: no request open
    bool found_none = false;         // its last request found nothing pending
  };
  std::mutex supply_mutex;
  std::condition_variable supplied;
  std::vector<WorkerSupply> supplies;  // by worker index; guarded by supply_mutex
  // Whether any request is open: the writer looks without the lock at every turn.
  std::atomic<bool> supply_requested{false};

  // One slot and one thread per worker index; a replacement worker takes its index's place.
  struct Workers {
    std::vector<std::shared_ptr<WorkerSlot>> slots;
    std::vector<DrainThread> threads;
  };
  PoisonMutex<Workers> workers;
};

// The adaptive controller's decision over one window of read latencies.
struct AdaptiveState {
  std::size_t maximum = 0;
  bool reduced = false;
};
// Returns the new active limit, or none when nothing changes.
std::optional<std::size_t> adaptive_concurrency_step(AdaptiveState& state, std::size_t current,
                                                     std::deque<std::chrono::nanoseconds> window);

class ParallelScanDrainHandle {
 public:
  ParallelScanDrainHandle(ParallelScanDrainHandle&&) noexcept;
  ParallelScanDrainHandle& operator=(ParallelScanDrainHandle&&) = delete;
  ParallelScanDrainHandle(const ParallelScanDrainHandle&) = delete;
  ParallelScanDrainHandle& operator=(const ParallelScanDrainHandle&) = delete;
  // A handle let go without shutdown asks its threads to stop and gives them up: each holds the
  // drain's shared state and ends on its own at its next look at the stop request.
  ~ParallelScanDrainHandle();

  void request_stop() const;
  std::uint64_t processed() const;
  std::uint64_t errors() const;
  std::uint64_t inflight() const;
  std::uint64_t writer_pending() const;
  std::size_t active_limit() const;
  bool has_controller() const { return controller_thread_.has_value(); }
  bool wait_for_writer_quiescence(std::chrono::nanoseconds limit) const;
  // The drain's progress count now, and a wait of at most `limit` for it to move past `seen`
  // with no job left in flight.
  std::uint64_t progress_seen() const;
  void wait_for_quiet_progress(std::uint64_t seen, std::chrono::nanoseconds limit) const;
  const std::shared_ptr<DrainShared>& shared() const { return shared_; }

  // Stops the drain within min(limit, 30 s); hardens it when a thread does not end in time.
  // The handle is spent afterwards.
  Status shutdown_and_join(std::chrono::nanoseconds limit);
  void fail_all_pending_writer_acks(std::string_view message) const;
  void harden_shutdown_on_join_timeout() const;

 private:
  friend ParallelScanDrainHandle start_parallel_scan_drain(const LocalLibrary&, FolderRegistry,
                                                           ParallelScanDrainOptions);
  explicit ParallelScanDrainHandle(std::shared_ptr<DrainShared> shared);

  std::shared_ptr<DrainShared> shared_;
  std::optional<QueueSender<WriterRequest>> writer_tx_;
  std::optional<DrainThread> writer_thread_;
  std::optional<DrainThread> controller_thread_;
  std::optional<DrainThread> monitor_thread_;
};

ParallelScanDrainHandle start_parallel_scan_drain(const LocalLibrary& library,
                                                  FolderRegistry folders,
                                                  ParallelScanDrainOptions options);

// True when the thread ended and was joined before `deadline`; otherwise it is given up and runs
// on, detached, on what it holds (a worker or the writer holds the drain's shared state).
bool join_handle_bounded(DrainThread thread, std::chrono::steady_clock::time_point deadline);

Result<bool> tag_read_drain_complete(const LocalLibrary& library,
                                     const std::vector<std::int64_t>& folder_ids);
Result<bool> drain_sql_quiescent(const LocalLibrary& library,
                                 const std::vector<std::int64_t>& folder_ids);
Status wait_io_and_sql_quiescent(const LocalLibrary& library,
                                 const std::vector<std::int64_t>& folder_ids,
                                 const ParallelScanDrainHandle* handle,
                                 std::chrono::nanoseconds limit);
Status try_reach_quiescence(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
                            std::optional<ParallelScanDrainHandle> handle,
                            std::chrono::nanoseconds limit);
// True when the catalogue is left unstable (the post-scan repairs must be skipped).
bool ensure_scan_drain_quiescent_fail_closed(const LocalLibrary& library,
                                             const std::vector<std::int64_t>& folder_ids,
                                             std::optional<ParallelScanDrainHandle> handle,
                                             const ScanGenerationFence& generation,
                                             std::chrono::nanoseconds limit);

Result<std::pair<std::uint64_t, std::uint64_t>> drain_read_tags_blocking(
    const LocalLibrary& library, const FolderRegistry& folders, ParallelScanDrainOptions options,
    std::chrono::nanoseconds quiescence_limit, std::chrono::nanoseconds shutdown_limit);

// ---- the writer (one thread per drain) ----

void writer_loop(std::shared_ptr<DrainShared> shared);
void flush_writer_batch(DrainShared& shared, std::vector<WriterRequest>& batch);
Status apply_persist_work(LocalLibrary& library, sqlite::Database& db, const WriterRequest& request,
                          JobHandlers* handlers);
void abandon_writer_request(DrainShared& shared, WriterRequest& request);

// The claims the writer makes for its workers' open requests, on the connection it holds.
struct SupplyRound {
  std::vector<std::pair<std::size_t, std::vector<ClaimedJob>>> claimed;  // by worker index
};
SupplyRound claim_for_requests(DrainShared& shared, sqlite::Database& db);
// Hands a committed round to its workers; an uncommitted one is dropped (its claims rolled back).
void deliver_supply(DrainShared& shared, SupplyRound round);
// Puts back the jobs claimed for workers that never took them.
void revert_untaken_supply(DrainShared& shared);

// ---- failure disposition, inside the writer's transaction ----

Status apply_dispatch_failure(sqlite::Database& db, scanner::ScanSession& session, const ClaimedJob& job,
                              std::string_view error);
Status record_job_skip_on_connection(sqlite::Database& db, scanner::ScanSession& session,
                                     const ClaimedJob& job, std::string_view reason,
                                     std::string_view detail, scan_skips::ScanSkipCategory category);
// Marks the file's row as errored (the decoder said the file's own content is at fault).
Status mark_file_error_on_connection(sqlite::Database& db, std::int64_t file_id,
                                     std::string_view message);

// The drain's own failures: "invalid job type: {detail}".
Error drain_error(std::string_view detail);

}  // namespace corvane::local::jobs::parallel_drain
