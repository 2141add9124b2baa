// The parallel drain's start, its handle, the workers and the adaptive controller.
#include "corvane-local/jobs/parallel_drain.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/thread_read_connection.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using Clock = std::chrono::steady_clock;
using tracing::Level;

constexpr std::string_view kParallelDrainWorkersTarget = "corvane_local::jobs::parallel_drain";
constexpr std::string_view kParallelDrainDrainTarget = "corvane_local::parallel_drain";
constexpr std::size_t kWriterQueueCapacity = 1024;
constexpr std::size_t kAdaptiveMinimum = 4;
constexpr auto kIdleWait = std::chrono::milliseconds(50);

// The slot of the drain worker running on this thread, if any.
thread_local WorkerSlot* t_worker_slot = nullptr;

struct WorkerSlotScope {
  explicit WorkerSlotScope(WorkerSlot* slot) { t_worker_slot = slot; }
  ~WorkerSlotScope() { t_worker_slot = nullptr; }
  WorkerSlotScope(const WorkerSlotScope&) = delete;
  WorkerSlotScope& operator=(const WorkerSlotScope&) = delete;
};

void release_orphaned_parallel_claim(const LocalLibrary& library, const ClaimedJob& job,
                                     std::string_view reason) {
  if (auto released = library.release_claimed_job_after_worker_abandon(job, reason); released) {
    tracing::emit(Level::Warn, kParallelDrainWorkersTarget, "parallel scan worker released orphaned claim",
                  {{"job_id", job.id}, {"job_type", job.job_type}, {"reason", reason}});
  } else {
    tracing::emit(Level::Warn, kParallelDrainWorkersTarget,
                  "parallel scan worker failed to release orphaned claim",
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"error", released.error().message},
                   {"reason", reason}});
  }
}

void cancel_stale_generation_claim(const LocalLibrary& library, const ClaimedJob& job) {
  if (auto cancelled = library.cancel_job_stale_generation(job); !cancelled) {
    tracing::emit(Level::Warn, kParallelDrainDrainTarget, "failed to cancel stale-generation job",
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"error", cancelled.error().message}});
  }
}

// An idle worker's pause: cut short when the drain is asked to stop.
void idle_wait(DrainShared& shared) {
  std::unique_lock lock(shared.progress_mutex);
  shared.progress.wait_for(lock, kIdleWait, [&] { return shared.stop_requested->load(); });
}

void remove_pending_ack(DrainShared::AckList& list, const std::shared_ptr<AckSlot>& slot) {
  auto acks = list.lock();
  if (acks.was_poisoned()) return;
  // Answers mostly settle oldest first.
  if (auto found = std::find(acks->begin(), acks->end(), slot); found != acks->end()) acks->erase(found);
}

// How many jobs one claim takes: about 20 ms of reads at the latest median, up to 256, so that
// claiming costs little beside reading; one at a time once reads are slow (50 ms and more), so
// that no claimed job waits long behind another worker's slow reads.
std::size_t claim_batch_size(DrainShared& shared) {
  constexpr std::size_t kMaxBatch = 256;
  constexpr auto kClaimWork = std::chrono::milliseconds(20);
  constexpr auto kSlowRead = std::chrono::milliseconds(50);
  const std::deque<std::chrono::nanoseconds> window = shared.latency_window();
  if (window.empty()) return 1;
  std::vector<std::chrono::nanoseconds> sorted(window.begin(), window.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const auto median = std::max<std::chrono::nanoseconds>(sorted[sorted.size() / 2], std::chrono::microseconds(1));
  if (median >= kSlowRead) return 1;
  return std::clamp<std::size_t>(static_cast<std::size_t>(kClaimWork / median), 1, kMaxBatch);
}

enum class Supply { Jobs, Waiting, None };

// Moves the jobs the writer claimed for this worker into its hands, and opens a request for
// more while it holds no more than a claim's worth, so that the next ones are claimed before it
// runs out. With nothing in hand, waits a while for them. None: the last request found nothing
// pending.
Supply take_supply(DrainShared& shared, WorkerJobs& jobs, bool may_ask) {
  const std::size_t want = may_ask ? claim_batch_size(shared) : 0;
  bool nudge = false;
  Supply result = Supply::Jobs;
  {
    std::unique_lock lock(shared.supply_mutex);
    DrainShared::WorkerSupply& mine = shared.supplies[jobs.worker_index % shared.supplies.size()];
    const auto take = [&] {
      for (ClaimedJob& job : mine.claimed) jobs.claimed.push_back(std::move(job));
      mine.claimed.clear();
    };
    take();
    if (!jobs.claimed.empty()) {
      mine.found_none = false;
    } else if (std::exchange(mine.found_none, false)) {
      return Supply::None;
    }
    const auto ask = [&] {
      if (may_ask && mine.wanted == 0 && jobs.claimed.size() <= want) {
        mine.wanted = want;
        shared.supply_requested.store(true);
        nudge = true;
      }
    };
    ask();
    if (jobs.claimed.empty() && mine.wanted > 0) {
      // Told again at every wait: a writer that put the request off (catalogue maintenance
      // first) looks at it once more.
      lock.unlock();
      shared.writer_queue->nudge();
      nudge = false;
      lock.lock();
      shared.supplied.wait_for(lock, kIdleWait, [&] {
        return !mine.claimed.empty() || mine.found_none || shared.stop_requested->load();
      });
      take();
      if (jobs.claimed.empty()) {
        result = std::exchange(mine.found_none, false) ? Supply::None : Supply::Waiting;
      } else {
        // What just came may be a single job: the next are asked for while it runs.
        ask();
      }
    }
    // The supply is looked at again once the jobs in hand fall to a claim's worth, and every
    // few jobs while a request is open; not at every job.
    constexpr std::size_t kLookEvery = 16;
    const std::size_t held = jobs.claimed.size();
    jobs.check_supply_at = mine.wanted > 0 ? (held > kLookEvery ? held - kLookEvery : 0) : want;
  }
  if (nudge) shared.writer_queue->nudge();
  return result;
}

// At most this many results of one worker wait for their acknowledgement at once: room for
// more than one writer batch, so that quick reads go on while the writer commits.
constexpr std::size_t kMaxUnacknowledged = 256;

// The writer's answer for one sent job (steps 16 and 17 of a job), once it is known.
void settle_ack(DrainShared& shared, const LocalLibrary& library, std::size_t index, const SentJob& sent,
                AckSlot::Wait waited, const std::optional<Status>& answer) {
  const ClaimedJob& job = sent.job;
  switch (waited) {
    case AckSlot::Wait::Answered:
      if (answer->ok()) {
        shared.processed.fetch_add(1);
        if (shared.heartbeat) shared.heartbeat();
      } else {
        shared.errors.fetch_add(1);
        tracing::emit(Level::Warn, kParallelDrainWorkersTarget, "parallel scan writer failed job",
                      {{"job_id", job.id}, {"job_type", job.job_type}, {"error", answer->error().message}});
        release_orphaned_parallel_claim(library, job, answer->error().message);
      }
      break;
    case AckSlot::Wait::TimedOut:
      shared.errors.fetch_add(1);
      tracing::emit(Level::Warn, kParallelDrainWorkersTarget, "parallel scan writer ack timed out",
                    {{"job_id", job.id},
                     {"job_type", job.job_type},
                     {"timeout_secs", static_cast<std::int64_t>(ack_limit(job.job_type).count())}});
      release_orphaned_parallel_claim(library, job, "parallel scan writer ack timed out");
      break;
    case AckSlot::Wait::Lost:
      shared.errors.fetch_add(1);
      tracing::emit(Level::Warn, kParallelDrainWorkersTarget, "parallel scan writer ack channel disconnected",
                    {{"job_id", job.id}, {"job_type", job.job_type}});
      release_orphaned_parallel_claim(library, job, "parallel scan writer ack channel disconnected");
      break;
  }
  remove_pending_ack(shared.acks_of(index), sent.slot);
  shared.writer_pending.fetch_sub(1);
  if (shared.inflight.fetch_sub(1) == 1) shared.note_progress();
}

// Settles the acknowledgements that have arrived; with `wait_for_oldest`, first waits for the
// oldest one (at most until its deadline); with `wait_for_all`, for every one.
void collect_acks(DrainShared& shared, const LocalLibrary& library, WorkerJobs& jobs, bool wait_for_oldest,
                  bool wait_for_all) {
  while (!jobs.sent.empty()) {
    SentJob& oldest = jobs.sent.front();
    std::optional<Status> answer;
    const bool wait = wait_for_all || wait_for_oldest;
    // The writer gathering a batch is not woken by each result: it is told that one waits.
    if (wait && !oldest.slot->answered()) shared.writer_queue->nudge();
    const auto waited = oldest.slot->wait_until(wait ? oldest.ack_deadline : Clock::time_point::min(), answer);
    if (waited == AckSlot::Wait::TimedOut && Clock::now() < oldest.ack_deadline) return;
    wait_for_oldest = false;
    settle_ack(shared, library, jobs.worker_index, oldest, waited, answer);
    jobs.sent.pop_front();
  }
}

// Hands one job's I/O result to the writer (steps 12 to 15); false when the writer is gone.
bool send_result(DrainShared& shared, const LocalLibrary& library, WorkerJobs& jobs, const ClaimedJob& job,
                 std::uint64_t generation, Clock::time_point started, PersistWork work) {
  shared.observe_latency(Clock::now() - started);
  if (shared.generation.current() != generation) {
    cancel_stale_generation_claim(library, job);
    shared.inflight.fetch_sub(1);
    return true;
  }
  shared.writer_pending.fetch_add(1);
  shared.writer_unanswered.fetch_add(1);
  auto slot = std::make_shared<AckSlot>();
  {
    auto acks = shared.acks_of(jobs.worker_index).lock();
    if (!acks.was_poisoned()) acks->push_back(slot);
  }
  if (!jobs.writer || !jobs.writer->send(WriterRequest{AckSender(slot), std::move(work), generation})) {
    remove_pending_ack(shared.acks_of(jobs.worker_index), slot);
    shared.writer_pending.fetch_sub(1);
    shared.writer_unanswered.fetch_sub(1);
    shared.inflight.fetch_sub(1);
    release_orphaned_parallel_claim(library, job, "parallel scan writer channel closed before ack");
    return false;
  }
  jobs.sent.push_back(SentJob{job, std::move(slot), Clock::now() + ack_limit(job.job_type)});
  return true;
}

// Puts back every claimed job this worker has not run.
void revert_unrun(const LocalLibrary& library, WorkerJobs& jobs) {
  const std::vector<ClaimedJob> unrun(jobs.claimed.begin(), jobs.claimed.end());
  jobs.claimed.clear();
  // Given back one by one when they cannot be given back together.
  if (!library.revert_claimed_jobs(unrun)) {
    for (const ClaimedJob& job : unrun) (void)library.revert_claimed_job(job);
  }
}

void leave_worker(DrainShared& shared, const LocalLibrary& library, WorkerJobs& jobs) {
  revert_unrun(library, jobs);
  collect_acks(shared, library, jobs, false, true);
  jobs.writer.reset();
}

void worker_loop(std::shared_ptr<WorkerSlot> slot, std::shared_ptr<DrainShared> shared) {
  const std::size_t index = slot->index;
  const LocalLibrary& library = shared->library;
  WorkerJobs& jobs = slot->jobs;
  const auto stopping = [&] { return shared->stop_requested->load(); };
  const WorkerSlotScope scope(slot.get());
  // The file lookups of this worker's jobs do not queue behind the other workers'.
  const ThreadReadConnection reads(library.config().db_path);
  // A replacement first finishes the job whose I/O overran in its predecessor: a step with a
  // limit of its own that overran gives its own outcome, worked out under what is left of the
  // job's limit; otherwise the job timed out.
  if (jobs.current) {
    const ClaimedJob job = *jobs.current;
    PersistWork work;
    if (auto overrun = std::exchange(jobs.overrun, nullptr)) {
      {
        std::lock_guard lock(slot->mutex);
        slot->io_deadline = jobs.current_started + slot->io_limit;
      }
      try {
        io::EnclosingLimit watched;
        work = persist_work_of_decode(job, overrun());
      } catch (...) {
        work.kind = PersistWork::Kind::Failed;
        work.job = job;
        work.text = "job handler panicked";
      }
      std::lock_guard lock(slot->mutex);
      if (slot->abandoned) return;
      slot->io_deadline.reset();
    } else {
      work.kind = PersistWork::Kind::Failed;
      work.job = job;
      work.text = io::timed_out_text(slot->io_limit);
    }
    jobs.current.reset();
    if (!send_result(*shared, library, jobs, job, jobs.current_generation, jobs.current_started, std::move(work))) {
      leave_worker(*shared, library, jobs);
      return;
    }
  }
  while (true) {
    collect_acks(*shared, library, jobs, jobs.sent.size() >= kMaxUnacknowledged, false);
    if (stopping()) return leave_worker(*shared, library, jobs);
    io::wait_while_catalog_reset_parked(library.scan_session(), "parallel_drain_worker");
    if (stopping()) return leave_worker(*shared, library, jobs);
    // Jobs already claimed for this worker are run even when it has been told to idle.
    Supply supply = Supply::Jobs;
    if (jobs.claimed.size() <= jobs.check_supply_at) {
      supply = take_supply(*shared, jobs, index < shared->active_limit.load());
    }
    if (jobs.claimed.empty()) {
      if (index >= shared->active_limit.load()) {
        collect_acks(*shared, library, jobs, false, true);
        idle_wait(*shared);
      } else if (supply == Supply::None) {
        // Nothing to claim: what this worker sent is settled before it idles.
        if (!jobs.sent.empty()) {
          collect_acks(*shared, library, jobs, true, false);
        } else {
          idle_wait(*shared);
        }
      }
      continue;
    }
    const ClaimedJob job = std::move(jobs.claimed.front());
    jobs.claimed.pop_front();

    const std::uint64_t generation = shared->generation.current();
    if (stopping()) {
      (void)library.revert_claimed_job(job);
      return leave_worker(*shared, library, jobs);
    }
    if (shared->generation.current() != generation) {
      cancel_stale_generation_claim(library, job);
      continue;
    }
    shared->inflight.fetch_add(1);
    const auto started = Clock::now();
    const auto limit = shared->io_limit.value_or(job_io_limit(job.job_type));
    {
      std::lock_guard lock(slot->mutex);
      jobs.current = job;
      jobs.current_generation = generation;
      jobs.current_started = started;
      slot->io_limit = limit;
      slot->io_deadline = started + limit;
    }
    PersistWork work;
    {
      // This read is watched by the monitor: the bounded calls it makes need no thread of their own.
      io::EnclosingLimit watched;
      work = run_job_io(library, job);
    }
    {
      std::lock_guard lock(slot->mutex);
      // The monitor gave this worker's jobs to a replacement: this result is dropped.
      if (slot->abandoned) return;
      slot->io_deadline.reset();
      jobs.current.reset();
    }
    if (!send_result(*shared, library, jobs, job, generation, started, std::move(work))) {
      return leave_worker(*shared, library, jobs);
    }
    interactive::yield_for_interactive(library.scan_session().interactive);
  }
}

void hand_over(WorkerJobs& from, WorkerJobs& to) {
  to.worker_index = from.worker_index;
  to.claimed = std::move(from.claimed);
  to.check_supply_at = from.check_supply_at;
  to.current = std::move(from.current);
  to.current_generation = from.current_generation;
  to.current_started = from.current_started;
  to.sent = std::move(from.sent);
  to.overrun = std::exchange(from.overrun, nullptr);
  if (from.writer) to.writer.emplace(std::move(*from.writer));
  from.writer.reset();
}

// Gives the jobs of every worker whose file I/O overran its limit to a replacement worker,
// checking every 100 ms until the drain is asked to stop.
void io_monitor_loop(std::shared_ptr<DrainShared> shared) {
  while (!shared->stop_requested->load()) {
    {
      // A stop ends the wait at once: shutting down joins this thread.
      std::unique_lock lock(shared->progress_mutex);
      if (shared->progress.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return shared->stop_requested->load(); })) {
        return;
      }
    }
    auto workers = shared->workers.lock();
    if (workers.was_poisoned()) continue;
    for (std::size_t i = 0; i < workers->slots.size(); ++i) {
      std::shared_ptr<WorkerSlot>& slot = workers->slots[i];
      {
        std::lock_guard lock(slot->mutex);
        if (!slot->io_deadline || Clock::now() < *slot->io_deadline || slot->abandoned) continue;
      }
      // The replacement starts only once it holds the jobs, and not at all when the slow read
      // returned in the meantime.
      auto replacement = std::make_shared<WorkerSlot>();
      replacement->index = slot->index;
      auto go = std::make_shared<std::promise<bool>>();
      DrainThread thread;
      try {
        thread = DrainThread([replacement, shared, ready = go->get_future()]() mutable {
          if (ready.get()) worker_loop(std::move(replacement), std::move(shared));
        });
      } catch (const std::system_error& error) {
        tracing::emit(Level::Error, kParallelDrainDrainTarget, "parallel scan drain could not start all threads",
                      {{"workers_started", workers->threads.size()}, {"error", error.what()}});
        continue;
      }
      bool taken = false;
      {
        std::lock_guard lock(slot->mutex);
        if (slot->io_deadline && Clock::now() >= *slot->io_deadline && !slot->abandoned) {
          slot->abandoned = true;
          replacement->io_limit = slot->io_limit;
          hand_over(slot->jobs, replacement->jobs);
          taken = true;
        }
      }
      go->set_value(taken);
      if (!taken) {
        thread.join();
        continue;
      }
      // The overrunning thread is given up; it holds its slot and the drain's shared state.
      (void)join_handle_bounded(std::move(workers->threads[i]), Clock::time_point::min());
      workers->threads[i] = std::move(thread);
      slot = std::move(replacement);
    }
  }
}

// Watches the workers' read latencies every 2 s until the drain is asked to stop.
void adaptive_concurrency_loop(std::shared_ptr<DrainShared> shared, std::size_t maximum) {
  AdaptiveState state{maximum, false};
  while (true) {
    for (int slice = 0; slice < 40; ++slice) {
      std::unique_lock lock(shared->progress_mutex);
      if (shared->progress.wait_for(lock, std::chrono::milliseconds(50),
                                    [&] { return shared->stop_requested->load(); })) {
        return;
      }
    }
    std::deque<std::chrono::nanoseconds> window = shared->latency_window();
    if (auto decided =
            adaptive_concurrency_step(state, shared->active_limit.load(), std::move(window))) {
      shared->active_limit.store(*decided);
    }
  }
}

}  // namespace

Error drain_error(std::string_view detail) { return errors::invalid_job_type(detail); }

std::chrono::seconds job_io_limit(std::string_view job_type) {
  if (job_type == "read_tags") return std::chrono::seconds(180);
  if (job_type == "extract_artwork" || job_type == "artwork_repair") {
    return std::chrono::seconds(195);
  }
  return std::chrono::seconds(150);
}

std::chrono::seconds ack_limit(std::string_view job_type) {
  if (job_type == "extract_artwork" || job_type == "artwork_repair") {
    return std::chrono::seconds(120);
  }
  return std::chrono::seconds(30);
}

FolderRegistry parallel_drain_folder_ids(std::vector<std::int64_t> folder_ids) {
  return std::make_shared<PoisonMutex<std::vector<std::int64_t>>>(std::move(folder_ids));
}

void register_parallel_drain_folder(const FolderRegistry& registry, std::int64_t folder_id) {
  auto ids = registry->lock();
  if (ids.was_poisoned()) return;
  if (std::find(ids->begin(), ids->end(), folder_id) == ids->end()) ids->push_back(folder_id);
}

std::vector<std::int64_t> snapshot_parallel_drain_folder_ids(const FolderRegistry& registry) {
  auto ids = registry->lock();
  if (ids.was_poisoned()) return {};
  return *ids;
}

PersistWork run_job_io(const LocalLibrary& library, const ClaimedJob& job) {
  PersistWork work;
  work.job = job;
  try {
    if (is_force_fail_job(library.config(), job)) {
      work.kind = PersistWork::Kind::Failed;
      work.text = "forced job failure";
    } else if (job.job_type == "scan_file") {
      work.kind = PersistWork::Kind::Skip;
      work.text = "scan_file is handled by start_scan";
    } else if (job.job_type == "read_tags") {
      auto handlers = library.job_handlers();
      if (!handlers) {
        work.kind = PersistWork::Kind::Failed;
        work.text = "invalid job type: read_tags (its job work is not installed)";
        return work;
      }
      LocalLibrary engine = library;
      return persist_work_of_decode(job, handlers->decode_read_tags_for_job(engine, job.file_id, job.file_path));
    } else if (job.job_type == "hash_file") {
      auto hashed = library.hash_file_bytes_for_job_io(job.file_id, job.file_path);
      if (hashed) {
        work.kind = PersistWork::Kind::Hashed;
        work.hashed_file_id = hashed->file_id;
        work.text = std::move(hashed->digest);
      } else {
        work.kind = PersistWork::Kind::Failed;
        work.text = hashed.error().message;
      }
    } else if (job.job_type == "extract_artwork" || job.job_type == "artwork_repair") {
      auto handlers = library.job_handlers();
      LocalLibrary engine = library;
      auto plan = handlers ? handlers->prepare_artwork_for_job_io(engine, job.file_id, job.file_path)
                           : Result<std::shared_ptr<const ArtworkPlan>>(Error(
                                 "invalid job type: " + job.job_type +
                                 " (its job work is not installed)"));
      if (!plan) {
        work.kind = PersistWork::Kind::Failed;
        work.text = plan.error().message;
      } else if (*plan) {
        work.kind = PersistWork::Kind::ArtworkPrepared;
        work.artwork = *plan;
      } else {
        work.kind = PersistWork::Kind::ArtworkNothing;
      }
    } else {
      work.kind = PersistWork::Kind::Failed;
      work.text = "invalid job type: " + job.job_type;
    }
  } catch (...) {
    work.kind = PersistWork::Kind::Failed;
    work.text = "job handler panicked";
  }
  return work;
}

PersistWork persist_work_of_decode(const ClaimedJob& job, TagDecodeResult decoded) {
  PersistWork work;
  work.job = job;
  if (auto* tags = std::get_if<std::shared_ptr<const DecodedTags>>(&decoded)) {
    work.kind = PersistWork::Kind::ReadTags;
    work.tags = std::move(*tags);
  } else {
    auto& failure = std::get<TagDecodeFailure>(decoded);
    work.kind = PersistWork::Kind::TagReadFailed;
    work.mark_file_error = failure.mark_file_error;
    work.error_file_id = failure.file_id;
    work.text = std::move(failure.error);
  }
  return work;
}

bool WatchedStep::available() { return t_worker_slot != nullptr; }

WatchedStep::WatchedStep(std::chrono::nanoseconds limit, std::function<TagDecodeResult()> on_overrun)
    : slot_(t_worker_slot) {
  if (slot_ == nullptr) return;
  std::lock_guard lock(slot_->mutex);
  job_deadline_ = slot_->io_deadline;
  const auto step_deadline = Clock::now() + limit;
  // Only a step that would overrun before its job does gets an outcome of its own.
  if (job_deadline_ && step_deadline < *job_deadline_) {
    slot_->io_deadline = step_deadline;
    slot_->jobs.overrun = std::move(on_overrun);
  }
}

WatchedStep::~WatchedStep() { (void)finish(); }

bool WatchedStep::finish() {
  if (slot_ == nullptr || finished_) return true;
  finished_ = true;
  std::lock_guard lock(slot_->mutex);
  if (slot_->abandoned) return false;
  slot_->io_deadline = job_deadline_;
  slot_->jobs.overrun = nullptr;
  return true;
}

std::optional<std::size_t> adaptive_concurrency_step(AdaptiveState& state, std::size_t current,
                                                     std::deque<std::chrono::nanoseconds> window) {
  if (window.empty()) return std::nullopt;
  std::vector<std::chrono::nanoseconds> sorted(window.begin(), window.end());
  std::sort(sorted.begin(), sorted.end());
  const auto median = sorted[sorted.size() / 2];
  const std::int64_t median_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(median).count();
  const std::size_t w = current < 5 ? kAdaptiveMinimum : current;
  if (median >= std::chrono::seconds(8) && current >= 5) {
    std::size_t next = w / 2;
    if (next < 5) next = kAdaptiveMinimum;
    tracing::emit(Level::Info, kParallelDrainDrainTarget,
                  "adaptive concurrency: reduced workers — read latency climbing",
                  {{"from", w}, {"to", next}, {"median_read_ms", median_ms}});
    state.reduced = true;
    return next;
  }
  if (state.reduced && median <= std::chrono::seconds(4) && w < state.maximum) {
    const std::size_t next = std::min(2 * w, state.maximum);
    if (2 * w >= state.maximum) state.reduced = false;
    tracing::emit(Level::Info, kParallelDrainDrainTarget,
                  "adaptive concurrency: restored workers — read latency recovered",
                  {{"from", w}, {"to", next}, {"median_read_ms", median_ms}});
    return next;
  }
  return std::nullopt;
}

// ---- start and handle ---------------------------------------------------------------------

ParallelScanDrainHandle::ParallelScanDrainHandle(std::shared_ptr<DrainShared> shared)
    : shared_(std::move(shared)) {}

ParallelScanDrainHandle::ParallelScanDrainHandle(ParallelScanDrainHandle&& other) noexcept
    : shared_(std::move(other.shared_)),
      writer_tx_(std::move(other.writer_tx_)),
      writer_thread_(std::move(other.writer_thread_)),
      controller_thread_(std::move(other.controller_thread_)),
      monitor_thread_(std::move(other.monitor_thread_)) {
  other.writer_tx_.reset();
  other.writer_thread_.reset();
  other.controller_thread_.reset();
  other.monitor_thread_.reset();
}

ParallelScanDrainHandle::~ParallelScanDrainHandle() {
  if (!shared_) return;
  shared_->stop_requested->store(true);
  shared_->note_progress();
  writer_tx_.reset();
  std::vector<DrainThread> threads;
  {
    // Each place stays in the list, empty: a monitor still running looks at it by index.
    auto workers = shared_->workers.lock();
    for (DrainThread& thread : workers->threads) threads.push_back(std::exchange(thread, DrainThread()));
  }
  for (std::optional<DrainThread>* own : {&writer_thread_, &controller_thread_, &monitor_thread_}) {
    if (*own) threads.push_back(std::move(**own));
  }
  for (DrainThread& thread : threads) (void)join_handle_bounded(std::move(thread), Clock::time_point::min());
}

void ParallelScanDrainHandle::request_stop() const {
  shared_->stop_requested->store(true);
  shared_->note_progress();
}

std::uint64_t ParallelScanDrainHandle::progress_seen() const {
  std::lock_guard lock(shared_->progress_mutex);
  return shared_->progress_seq;
}

void ParallelScanDrainHandle::wait_for_quiet_progress(std::uint64_t seen, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(shared_->progress_mutex);
  shared_->progress.wait_for(lock, limit, [&] {
    return shared_->progress_seq != seen && shared_->inflight.load() == 0 && shared_->writer_pending.load() == 0;
  });
}
std::uint64_t ParallelScanDrainHandle::processed() const { return shared_->processed.load(); }
std::uint64_t ParallelScanDrainHandle::errors() const { return shared_->errors.load(); }
std::uint64_t ParallelScanDrainHandle::inflight() const { return shared_->inflight.load(); }
std::uint64_t ParallelScanDrainHandle::writer_pending() const {
  return shared_->writer_pending.load();
}
std::size_t ParallelScanDrainHandle::active_limit() const { return shared_->active_limit.load(); }

bool ParallelScanDrainHandle::wait_for_writer_quiescence(std::chrono::nanoseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const auto quiet = [&] {
    return shared_->inflight.load() == 0 && shared_->writer_pending.load() == 0;
  };
  while (Clock::now() < deadline) {
    if (quiet()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return quiet();
}

ParallelScanDrainHandle start_parallel_scan_drain(const LocalLibrary& library,
                                                  FolderRegistry folders,
                                                  ParallelScanDrainOptions options) {
  auto shared = std::make_shared<DrainShared>(library, std::move(folders), options.stop_requested,
                                              options.generation, options.refuse_commits,
                                              options.heartbeat);
  shared->writer_queue = std::make_shared<BoundedQueue<WriterRequest>>(kWriterQueueCapacity);
  shared->active_limit.store(options.workers);
  for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
    shared->pending_acks.push_back(std::make_unique<DrainShared::AckList>());
  }
  shared->supplies.resize(std::max<std::size_t>(options.workers, 1));
  shared->io_limit = options.io_limit;

  ParallelScanDrainHandle handle(shared);
  handle.writer_tx_.emplace(shared->writer_queue);
  std::size_t started = 0;
  try {
    if (options.workers >= 5 && options.adaptive) {
      handle.controller_thread_.emplace([shared, maximum = options.workers] { adaptive_concurrency_loop(shared, maximum); });
    }
    handle.writer_thread_.emplace([shared] { writer_loop(shared); });
    for (std::size_t i = 0; i < options.workers; ++i) {
      auto slot = std::make_shared<WorkerSlot>();
      slot->index = i;
      slot->jobs.worker_index = i;
      slot->jobs.writer.emplace(*handle.writer_tx_);
      DrainThread thread([slot, shared] { worker_loop(slot, shared); });
      auto workers = shared->workers.lock();
      workers->threads.push_back(std::move(thread));
      workers->slots.push_back(std::move(slot));
      ++started;
    }
    if (options.workers > 0) handle.monitor_thread_.emplace([shared] { io_monitor_loop(shared); });
  } catch (const std::system_error& error) {
    // The drain runs with the threads it got; without a writer nothing is claimed at all.
    tracing::emit(Level::Error, kParallelDrainDrainTarget, "parallel scan drain could not start all threads",
                  {{"workers_started", started}, {"error", error.what()}});
    if (!handle.writer_thread_) shared->stop_requested->store(true);
  }
  return handle;
}

}  // namespace corvane::local::jobs::parallel_drain
