#include "corvane-local/scanner/walk_art_workers.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>

#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/source_roots.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {
namespace {

using Clock = std::chrono::steady_clock;

void finish(PendingWalkArt& pending, std::optional<artwork::PreparedArtworkIo> artwork) {
  std::lock_guard lock(pending.mutex);
  pending.artwork = std::move(artwork);
  pending.done = true;
  pending.ready.notify_all();
}

std::optional<artwork::PreparedArtworkIo> probe_or_nothing(const LocalLibrary& library,
                                                           const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& library_roots) {
  try {
    return probe_walk_art_now(library, path, library_roots);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<artwork::PreparedArtworkIo> probe_walk_art_now(const LocalLibrary& library,
                                                             const std::filesystem::path& path) {
  auto roots = artwork::source_roots::library_folder_paths(library);
  return probe_walk_art_now(library, path, roots ? *roots : std::vector<std::filesystem::path>());
}

std::optional<artwork::PreparedArtworkIo> probe_walk_art_now(const LocalLibrary& library,
                                                             const std::filesystem::path& path,
                                                             const std::vector<std::filesystem::path>& library_roots) {
  walk_prep_io::DefaultWalkPrepIo io(shared_tag_warnings(library.inner()->scan_session));
  const auto started = std::chrono::steady_clock::now();
  // One hand-over to a worker for both reads: handing each over on its own cost about as much
  // as the reads where a folder holds one or two files and every file is probed.
  std::optional<artwork::ArtworkCandidate> candidate = io.probe_cover_art(path, library_roots, kPrepareFileTimeout);
  std::optional<artwork::PreparedArtworkIo> found;
  if (candidate) {
    if (auto prepared = artwork::prepare_persisted_artwork_io_from_candidate(library, *candidate); prepared) {
      found = std::move(*prepared);
    }
  }
  timing::note_profile_origin(library.scan_session());
  library.scan_session().timings.art_extract_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  library.scan_session().timings.art_extract_files.fetch_add(1);
  return found;
}

struct WalkArtWorkers::Shared {
  struct Probe {
    std::filesystem::path path;
    std::shared_ptr<PendingWalkArt> pending;
    std::shared_ptr<const std::vector<std::string>> folder_names;  // as the walk listed them
    bool sidecar_only = false;  // its embedded read overran on a thread given up
  };
  // One thread's state, guarded by `mutex`.
  struct Runner {
    const Probe* reading = nullptr;  // the probe whose read runs now (on the thread's stack)
    bool sidecar_read = false;       // the read running is the sidecar's
    Clock::time_point read_started{};
    bool given_up = false;
    bool ended = false;
  };

  Shared(const LocalLibrary& owner, std::chrono::nanoseconds limit)
      : library(owner), read_limit(limit), warnings(shared_tag_warnings(owner.inner()->scan_session)) {}

  // Used only by threads not given up, which the owner waits for.
  const LocalLibrary& library;
  const std::chrono::nanoseconds read_limit;
  const std::shared_ptr<warn_session::WarnSession> warnings;
  std::vector<std::filesystem::path> library_roots;  // listed once, before the threads start
  bool inline_probes = false;                        // no thread could be started

  std::mutex mutex;
  std::condition_variable wake;     // the threads wait here for probes
  std::condition_variable changed;  // the owner waits here for its threads to end
  std::deque<Probe> queued;         // guarded by mutex
  std::size_t unwoken = 0;          // guarded by mutex: probes queued since the last wake
  bool stopping = false;            // guarded by mutex
  std::list<Runner> runners;        // guarded by mutex
};

namespace {

using Shared = WalkArtWorkers::Shared;

void serve(const std::shared_ptr<Shared>& shared, Shared::Runner& runner);

// Starts one more thread; the caller holds `shared->mutex`.
bool start_runner(const std::shared_ptr<Shared>& shared) {
  Shared::Runner& runner = shared->runners.emplace_back();
  if (io::detail::spawn_detached([shared, &runner] { serve(shared, runner); })) return true;
  shared->runners.pop_back();
  return false;
}

// One thread's probes, each read right here. After each read the thread looks whether it was
// given up meanwhile: then the probe is someone else's, and the thread ends touching nothing
// but the shared state.
void serve(const std::shared_ptr<Shared>& shared, Shared::Runner& runner) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queued.empty(); });
    if (shared->queued.empty()) break;
    const Shared::Probe probe = std::move(shared->queued.front());
    shared->queued.pop_front();
    const auto started = Clock::now();
    runner.reading = &probe;
    runner.sidecar_read = probe.sidecar_only;
    runner.read_started = started;
    lock.unlock();
    // Only reads that all answered, without an error, and found nothing say that the file and
    // its folder hold no picture; a probe whose tag read was left to a thread given up says less.
    bool read_cleanly = !probe.sidecar_only;
    const auto read = [&](auto&& reader) -> std::optional<artwork::ArtworkCandidate> {
      try {
        auto found = reader();
        if (found.ok()) return *found ? std::optional<artwork::ArtworkCandidate>(std::move(**found)) : std::nullopt;
      } catch (...) {
      }
      read_cleanly = false;
      return std::nullopt;
    };
    std::optional<artwork::ArtworkCandidate> candidate;
    if (!probe.sidecar_only) {
      candidate = read([&] { return artwork::embedded_artwork(probe.path, *shared->warnings); });
      if (!candidate) {
        lock.lock();
        if (runner.given_up) return;
        runner.sidecar_read = true;
        runner.read_started = Clock::now();
        lock.unlock();
      }
    }
    if (!candidate) {
      candidate = read([&] {
        return artwork::folder_sidecar::probe_folder_sidecar_art(probe.path, shared->library_roots,
                                                                 *shared->warnings, probe.folder_names.get());
      });
    }
    lock.lock();
    if (runner.given_up) return;
    runner.reading = nullptr;
    lock.unlock();
    if (!candidate && read_cleanly) {
      walk_art_probe::note_no_local_picture(shared->library.scan_session(), paths::storage_path_string(probe.path));
    }
    std::optional<artwork::PreparedArtworkIo> found;
    if (candidate) {
      try {
        if (auto prepared = artwork::prepare_persisted_artwork_io_from_candidate(shared->library, *candidate)) {
          found = std::move(*prepared);
        }
      } catch (...) {
      }
    }
    timing::note_profile_origin(shared->library.scan_session());
    shared->library.scan_session().timings.art_extract_ns.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
    shared->library.scan_session().timings.art_extract_files.fetch_add(1);
    finish(*probe.pending, std::move(found));
    lock.lock();
  }
  runner.ended = true;
  shared->changed.notify_all();
}

// Gives up the threads whose read has run past its limit; the caller holds `shared->mutex`. An
// embedded read given up leaves the file's sidecar to the next free thread, at the front of the
// queue; a sidecar read given up, or any once the owner stops, leaves the probe with no cover
// (its answer is added to `unanswered`, for the caller to give once it let go of the lock).
// Returns when the next running read reaches its limit.
Clock::time_point give_up_overrun_reads_locked(const std::shared_ptr<Shared>& shared,
                                               std::vector<std::shared_ptr<PendingWalkArt>>& unanswered) {
  const auto now = Clock::now();
  auto next = now + shared->read_limit;
  std::size_t replacements = 0;
  bool requeued = false;
  for (Shared::Runner& runner : shared->runners) {
    if (runner.given_up || runner.ended || runner.reading == nullptr) continue;
    const auto deadline = runner.read_started + shared->read_limit;
    if (now < deadline) {
      next = std::min(next, deadline);
      continue;
    }
    runner.given_up = true;
    if (!runner.sidecar_read && !shared->stopping) {
      shared->queued.push_front(
          Shared::Probe{runner.reading->path, runner.reading->pending, runner.reading->folder_names, true});
      requeued = true;
    } else {
      unanswered.push_back(runner.reading->pending);
    }
    runner.reading = nullptr;
    if (!shared->stopping) ++replacements;
  }
  if (replacements == 0) return next;
  for (std::size_t i = 0; i < replacements; ++i) {
    if (!start_runner(shared)) break;
  }
  const bool any_left = std::any_of(shared->runners.begin(), shared->runners.end(),
                                    [](const Shared::Runner& runner) { return !runner.given_up && !runner.ended; });
  if (!any_left) {
    // No thread is left to read them: what waits finds nothing, as a read that could not start.
    for (Shared::Probe& probe : shared->queued) unanswered.push_back(std::move(probe.pending));
    shared->queued.clear();
  } else if (requeued) {
    shared->wake.notify_all();
  }
  return next;
}

}  // namespace

WalkArtWorkers::WalkArtWorkers(const LocalLibrary& library, unsigned threads)
    : WalkArtWorkers(library, threads, kPrepareFileTimeout) {}

WalkArtWorkers::WalkArtWorkers(const LocalLibrary& library, unsigned threads, std::chrono::nanoseconds read_limit)
    : shared_(std::make_shared<Shared>(library, read_limit)) {
  if (auto roots = artwork::source_roots::library_folder_paths(library)) shared_->library_roots = std::move(*roots);
  std::lock_guard lock(shared_->mutex);
  for (unsigned i = 0; i < threads; ++i) {
    if (!start_runner(shared_)) break;
  }
  shared_->inline_probes = shared_->runners.empty();
}

WalkArtWorkers::~WalkArtWorkers() {
  std::deque<Shared::Probe> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queued);
  }
  shared_->wake.notify_all();
  for (Shared::Probe& probe : dropped) finish(*probe.pending, std::nullopt);
  std::vector<std::shared_ptr<PendingWalkArt>> unanswered;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    const bool running = std::any_of(shared_->runners.begin(), shared_->runners.end(),
                                     [](const Shared::Runner& runner) { return !runner.given_up && !runner.ended; });
    if (!running) break;
    const auto next = give_up_overrun_reads_locked(shared_, unanswered);
    if (!unanswered.empty()) {
      lock.unlock();
      for (const auto& pending : unanswered) finish(*pending, std::nullopt);
      unanswered.clear();
      lock.lock();
      continue;
    }
    shared_->changed.wait_until(lock, next);
  }
}

std::shared_ptr<PendingWalkArt> WalkArtWorkers::start(const std::filesystem::path& path) {
  auto pending = queue(path);
  wake();
  return pending;
}

std::shared_ptr<PendingWalkArt> WalkArtWorkers::queue(const std::filesystem::path& path,
                                                      std::shared_ptr<const std::vector<std::string>> folder_names) {
  auto pending = std::make_shared<PendingWalkArt>();
  if (shared_->inline_probes) {
    finish(*pending, probe_or_nothing(shared_->library, path, shared_->library_roots));
    return pending;
  }
  pending->workers = this;
  bool wake_now = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queued.push_back(Shared::Probe{path, pending, std::move(folder_names), false});
    wake_now = ++shared_->unwoken >= kProbesPerWake;
    if (wake_now) shared_->unwoken = 0;
  }
  if (wake_now) shared_->wake.notify_all();
  return pending;
}

void WalkArtWorkers::wake() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->unwoken == 0) return;
    shared_->unwoken = 0;
  }
  shared_->wake.notify_all();
}

Clock::time_point WalkArtWorkers::give_up_overrun_reads() {
  std::vector<std::shared_ptr<PendingWalkArt>> unanswered;
  Clock::time_point next;
  {
    std::lock_guard lock(shared_->mutex);
    next = give_up_overrun_reads_locked(shared_, unanswered);
  }
  for (const auto& pending : unanswered) finish(*pending, std::nullopt);
  return next;
}

void settle_walk_artwork(FilePrep& prep) {
  if (settle_walk_artwork_if_done(prep)) return;
  const std::shared_ptr<PendingWalkArt> pending = std::move(prep.pending_artwork);
  // Not done yet, so its threads are still there: they answer every probe before they go.
  WalkArtWorkers* const workers = pending->workers;
  if (workers != nullptr) workers->wake();
  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (workers == nullptr) {
      pending->ready.wait(lock, [&] { return pending->done; });
      break;
    }
    // The waiter keeps the reads' time limit: a thread whose read overran is given up.
    lock.unlock();
    const auto next = workers->give_up_overrun_reads();
    lock.lock();
    pending->ready.wait_until(lock, next, [&] { return pending->done; });
  }
  prep.artwork = std::move(pending->artwork);
}

bool settle_walk_artwork_if_done(FilePrep& prep) {
  if (!prep.pending_artwork) return true;
  {
    std::lock_guard lock(prep.pending_artwork->mutex);
    if (!prep.pending_artwork->done) return false;
    prep.artwork = std::move(prep.pending_artwork->artwork);
  }
  prep.pending_artwork.reset();
  return true;
}

}  // namespace corvane::local::scanner
