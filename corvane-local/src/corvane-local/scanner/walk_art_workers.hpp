#pragma once
// The walk's cover probes (embedded cover, else the folder's sidecar image) on a few threads the
// walk owns, so that the walk lists and prepares the next files meanwhile. The walk's batch
// commit waits for the probes of its files before it takes the write lock; the threads are
// joined when the owner goes, so nothing of a probe outlives the scan that started it.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvane-local/artwork/candidate.hpp"
#include "corvane-local/scanner/file_prep.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

class WalkArtWorkers;

// One file's probe: finished once `done` is set (with the cover found, if any).
struct PendingWalkArt {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;                                   // guarded by mutex
  std::optional<artwork::PreparedArtworkIo> artwork;  // guarded by mutex
  // The threads a queued probe waits for; woken by whoever waits for the probe, so that a probe
  // queued without a wake is never waited for in vain. Outlives every wait (see below).
  WalkArtWorkers* workers = nullptr;
};

// Probes the embedded cover, else the sidecar image, of one file and prepares what it finds
// for the catalogue; each read runs under the walk's per-read limit. Counts into the walk's
// artwork timing.
std::optional<artwork::PreparedArtworkIo> probe_walk_art_now(const LocalLibrary& library,
                                                             const std::filesystem::path& path);
// The same with the library's folders, which a sidecar must resolve into, listed by the caller
// (a walk lists them once, not once a file).
std::optional<artwork::PreparedArtworkIo> probe_walk_art_now(const LocalLibrary& library,
                                                             const std::filesystem::path& path,
                                                             const std::vector<std::filesystem::path>& library_roots);

class WalkArtWorkers {
 public:
  WalkArtWorkers(const LocalLibrary& library, unsigned threads);
  // Probes not started yet finish with no cover; a probe running is waited for.
  ~WalkArtWorkers();
  WalkArtWorkers(const WalkArtWorkers&) = delete;
  WalkArtWorkers& operator=(const WalkArtWorkers&) = delete;

  // Queues the probe of `path`; when no thread could be started, probes it here.
  std::shared_ptr<PendingWalkArt> start(const std::filesystem::path& path);
  // The same without waking a thread for each probe: the threads are woken once
  // kProbesPerWake probes wait, by wake(), or when a probe is waited for. A thread that is
  // busy takes the next probe without a wake.
  std::shared_ptr<PendingWalkArt> queue(const std::filesystem::path& path);
  void wake();

  static constexpr std::size_t kProbesPerWake = 16;

 private:
  struct Probe {
    std::filesystem::path path;
    std::shared_ptr<PendingWalkArt> pending;
  };
  void serve();

  const LocalLibrary& library_;  // outlives the walk that owns these threads
  std::vector<std::filesystem::path> library_roots_;  // listed once, before the threads start
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Probe> queued_;  // guarded by mutex_
  std::size_t unwoken_ = 0;   // guarded by mutex_: probes queued since the last wake
  bool stopping_ = false;     // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Waits for the probe, if one is running, and keeps what it found.
void settle_walk_artwork(FilePrep& prep);
// Without waiting: keeps what a finished probe found; false while the probe still runs.
bool settle_walk_artwork_if_done(FilePrep& prep);

}  // namespace corvane::local::scanner
