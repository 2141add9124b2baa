// The parallel drain's start, its handle, the workers and the adaptive controller.
#include "corvane-local/jobs/parallel_drain.hpp"

#include <algorithm>

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/jobs/handlers.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using Clock = std::chrono::steady_clock;
using tracing::Level;

constexpr std::string_view kTargetWorkers = "corvane_local::jobs::parallel_drain";
constexpr std::string_view kTargetDrain = "corvane_local::parallel_drain";
constexpr std::size_t kWriterQueueCapacity = 64;
constexpr std::size_t kLatencyWindow = 32;
constexpr std::size_t kAdaptiveMinimum = 4;
constexpr auto kIdleWait = std::chrono::milliseconds(50);

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void release_orphaned_parallel_claim(const LocalLibrary& library, const ClaimedJob& job,
                                     std::string_view reason) {
  if (auto released = library.release_claimed_job_after_worker_abandon(job, reason); released) {
    tracing::emit(Level::Warn, kTargetWorkers, "parallel scan worker released orphaned claim",
                  {{"job_id", job.id}, {"job_type", job.job_type}, {"reason", reason}});
  } else {
    tracing::emit(Level::Warn, kTargetWorkers,
                  "parallel scan worker failed to release orphaned claim",
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"error", released.error().message},
                   {"reason", reason}});
  }
}

void cancel_stale_generation_claim(const LocalLibrary& library, const ClaimedJob& job) {
  if (auto cancelled = library.cancel_job_stale_generation(job); !cancelled) {
    tracing::emit(Level::Warn, kTargetDrain, "failed to cancel stale-generation job",
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"error", cancelled.error().message}});
  }
}

void observe_latency(DrainShared& shared, std::chrono::nanoseconds took) {
  auto window = shared.read_latencies.lock();
  if (window.was_poisoned()) return;
  window->push_back(took);
  while (window->size() > kLatencyWindow) window->pop_front();
}

void remove_pending_ack(DrainShared& shared, const std::shared_ptr<AckSlot>& slot) {
  auto acks = shared.pending_acks.lock();
  if (acks.was_poisoned()) return;
  std::erase(*acks, slot);
}

void worker_loop(std::size_t index, std::shared_ptr<DrainShared> shared,
                 QueueSender<WriterRequest> writer) {
  const LocalLibrary& library = shared->library;
  const auto stopping = [&] { return shared->stop_requested->load(); };
  if (stopping()) return;
  while (true) {
    io::wait_while_catalog_reset_parked("parallel_drain_worker");
    if (stopping()) return;
    if (index >= shared->active_limit.load()) {
      std::this_thread::sleep_for(kIdleWait);
      continue;
    }
    const std::vector<std::int64_t> folders = snapshot_parallel_drain_folder_ids(shared->folders);
    if (folders.empty()) {
      std::this_thread::sleep_for(kIdleWait);
      continue;
    }
    auto attempt = library.atomic_claim_read_tags_job(folders, static_cast<std::int64_t>(index + 1));
    if (!attempt) {
      shared->errors.fetch_add(1);
      tracing::emit(Level::Error, kTargetWorkers, "parallel scan claim failed",
                    {{"worker_id", index}, {"error", attempt.error().message}});
      sleep_ms(100);
      continue;
    }
    if (std::holds_alternative<Empty>(*attempt)) {
      std::this_thread::sleep_for(kIdleWait);
      continue;
    }
    if (std::holds_alternative<Retry>(*attempt)) continue;
    const ClaimedJob job = std::get<Claimed>(*attempt).job;

    const std::uint64_t generation = shared->generation.current();
    if (stopping()) {
      (void)library.revert_claimed_job(job);
      return;
    }
    if (shared->generation.current() != generation) {
      cancel_stale_generation_claim(library, job);
      continue;
    }
    shared->inflight.fetch_add(1);
    const auto started = Clock::now();
    const auto limit = job_io_limit(job.job_type);
    auto io_result = io::run_with_timeout<PersistWork>(
        limit, [engine = library, job]() -> Result<PersistWork> { return run_job_io(engine, job); });
    PersistWork work;
    if (io_result) {
      work = std::move(*io_result);
    } else {
      work.kind = PersistWork::Kind::Failed;
      work.job = job;
      work.text = io_result.error().message;
    }
    observe_latency(*shared, Clock::now() - started);

    if (shared->generation.current() != generation) {
      cancel_stale_generation_claim(library, job);
      shared->inflight.fetch_sub(1);
      continue;
    }
    shared->writer_pending.fetch_add(1);
    auto slot = std::make_shared<AckSlot>();
    {
      auto acks = shared->pending_acks.lock();
      if (!acks.was_poisoned()) acks->push_back(slot);
    }
    if (!writer.send(WriterRequest{AckSender(slot), std::move(work), generation})) {
      remove_pending_ack(*shared, slot);
      shared->writer_pending.fetch_sub(1);
      shared->inflight.fetch_sub(1);
      release_orphaned_parallel_claim(library, job, "parallel scan writer channel closed before ack");
      return;
    }
    std::optional<Status> answer;
    const auto ack_wait = ack_limit(job.job_type);
    switch (slot->wait_for(ack_wait, answer)) {
      case AckSlot::Wait::Answered:
        if (answer->ok()) {
          shared->processed.fetch_add(1);
          if (shared->heartbeat) shared->heartbeat();
        } else {
          shared->errors.fetch_add(1);
          tracing::emit(Level::Warn, kTargetWorkers, "parallel scan writer failed job",
                        {{"job_id", job.id},
                         {"job_type", job.job_type},
                         {"error", answer->error().message}});
          release_orphaned_parallel_claim(library, job, answer->error().message);
        }
        break;
      case AckSlot::Wait::TimedOut:
        shared->errors.fetch_add(1);
        tracing::emit(Level::Warn, kTargetWorkers, "parallel scan writer ack timed out",
                      {{"job_id", job.id},
                       {"job_type", job.job_type},
                       {"timeout_secs", static_cast<std::int64_t>(ack_wait.count())}});
        release_orphaned_parallel_claim(library, job, "parallel scan writer ack timed out");
        break;
      case AckSlot::Wait::Lost:
        shared->errors.fetch_add(1);
        tracing::emit(Level::Warn, kTargetWorkers, "parallel scan writer ack channel disconnected",
                      {{"job_id", job.id}, {"job_type", job.job_type}});
        release_orphaned_parallel_claim(library, job,
                                        "parallel scan writer ack channel disconnected");
        break;
    }
    remove_pending_ack(*shared, slot);
    shared->writer_pending.fetch_sub(1);
    shared->inflight.fetch_sub(1);
    sleep_ms(5);
    interactive::yield_for_interactive();
  }
}

// Watches the workers' read latencies every 2 s until the drain is asked to stop.
void adaptive_concurrency_loop(std::shared_ptr<DrainShared> shared, std::size_t maximum) {
  AdaptiveState state{maximum, false};
  while (true) {
    for (int slice = 0; slice < 40; ++slice) {
      if (shared->stop_requested->load()) return;
      sleep_ms(50);
    }
    std::deque<std::chrono::nanoseconds> window;
    {
      auto latencies = shared->read_latencies.lock();
      if (latencies.was_poisoned()) continue;
      window = *latencies;
    }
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
    if (is_force_fail_job(job)) {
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
      TagDecodeResult decoded = handlers->decode_read_tags_for_job(engine, job.file_id, job.file_path);
      if (auto* tags = std::get_if<std::shared_ptr<const DecodedTags>>(&decoded)) {
        work.kind = PersistWork::Kind::ReadTags;
        work.tags = *tags;
      } else {
        auto& failure = std::get<TagDecodeFailure>(decoded);
        work.kind = PersistWork::Kind::TagReadFailed;
        work.mark_file_error = failure.mark_file_error;
        work.error_file_id = failure.file_id;
        work.text = std::move(failure.error);
      }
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
    tracing::emit(Level::Info, kTargetDrain,
                  "adaptive concurrency: reduced workers — read latency climbing",
                  {{"from", w}, {"to", next}, {"median_read_ms", median_ms}});
    state.reduced = true;
    return next;
  }
  if (state.reduced && median <= std::chrono::seconds(4) && w < state.maximum) {
    const std::size_t next = std::min(2 * w, state.maximum);
    if (2 * w >= state.maximum) state.reduced = false;
    tracing::emit(Level::Info, kTargetDrain,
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
      worker_threads_(std::move(other.worker_threads_)),
      writer_thread_(std::move(other.writer_thread_)),
      controller_thread_(std::move(other.controller_thread_)) {
  other.writer_tx_.reset();
  other.writer_thread_.reset();
  other.controller_thread_.reset();
}

ParallelScanDrainHandle::~ParallelScanDrainHandle() {
  if (!shared_) return;
  shared_->stop_requested->store(true);
  writer_tx_.reset();
  for (auto& thread : worker_threads_) {
    if (thread.joinable()) thread.detach();
  }
  if (writer_thread_ && writer_thread_->joinable()) writer_thread_->detach();
  if (controller_thread_ && controller_thread_->joinable()) controller_thread_->detach();
}

void ParallelScanDrainHandle::request_stop() const { shared_->stop_requested->store(true); }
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
    sleep_ms(10);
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

  ParallelScanDrainHandle handle(shared);
  handle.writer_tx_.emplace(shared->writer_queue);
  try {
    if (options.workers >= 5 && options.adaptive) {
      handle.controller_thread_.emplace(adaptive_concurrency_loop, shared, options.workers);
    }
    handle.writer_thread_.emplace(writer_loop, shared);
    for (std::size_t i = 0; i < options.workers; ++i) {
      handle.worker_threads_.emplace_back(worker_loop, i, shared,
                                          QueueSender<WriterRequest>(*handle.writer_tx_));
    }
  } catch (const std::system_error& error) {
    // The drain runs with the threads it got; without a writer nothing is claimed at all.
    tracing::emit(Level::Error, kTargetDrain, "parallel scan drain could not start all threads",
                  {{"workers_started", handle.worker_threads_.size()}, {"error", error.what()}});
    if (!handle.writer_thread_) shared->stop_requested->store(true);
  }
  return handle;
}

}  // namespace corvane::local::jobs::parallel_drain
