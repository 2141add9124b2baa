#include "corvane-local/scanner/walk_art_workers.hpp"

#include <chrono>
#include <system_error>

#include "corvane-local/artwork/source_roots.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {
namespace {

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
  timing::ART_EXTRACT_NS.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  timing::ART_EXTRACT_FILES.fetch_add(1);
  return found;
}

WalkArtWorkers::WalkArtWorkers(const LocalLibrary& library, unsigned threads) : library_(library) {
  if (auto roots = artwork::source_roots::library_folder_paths(library)) library_roots_ = std::move(*roots);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WalkArtWorkers::~WalkArtWorkers() {
  std::deque<Probe> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queued_);
  }
  wake_.notify_all();
  for (Probe& probe : dropped) finish(*probe.pending, std::nullopt);
  for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<PendingWalkArt> WalkArtWorkers::start(const std::filesystem::path& path) {
  auto pending = queue(path);
  wake();
  return pending;
}

std::shared_ptr<PendingWalkArt> WalkArtWorkers::queue(const std::filesystem::path& path) {
  auto pending = std::make_shared<PendingWalkArt>();
  if (threads_.empty()) {
    finish(*pending, probe_or_nothing(library_, path, library_roots_));
    return pending;
  }
  pending->workers = this;
  bool wake_now = false;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(Probe{path, pending});
    wake_now = ++unwoken_ >= kProbesPerWake;
    if (wake_now) unwoken_ = 0;
  }
  if (wake_now) wake_.notify_all();
  return pending;
}

void WalkArtWorkers::wake() {
  {
    std::lock_guard lock(mutex_);
    if (unwoken_ == 0) return;
    unwoken_ = 0;
  }
  wake_.notify_all();
}

void WalkArtWorkers::serve() {
  for (;;) {
    Probe probe;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      probe = std::move(queued_.front());
      queued_.pop_front();
    }
    finish(*probe.pending, probe_or_nothing(library_, probe.path, library_roots_));
  }
}

void settle_walk_artwork(FilePrep& prep) {
  if (settle_walk_artwork_if_done(prep)) return;
  const std::shared_ptr<PendingWalkArt> pending = std::move(prep.pending_artwork);
  // Not done yet, so its threads are still there: they finish every probe before they go.
  if (pending->workers != nullptr) pending->workers->wake();
  std::unique_lock lock(pending->mutex);
  pending->ready.wait(lock, [&] { return pending->done; });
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
