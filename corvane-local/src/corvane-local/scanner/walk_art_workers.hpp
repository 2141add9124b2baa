#pragma once
// The walk's cover probes (embedded cover, else the folder's sidecar image) on a few threads the
// walk owns, so that the walk lists and prepares the next files meanwhile. The walk's batch
// commit waits for the probes of its files before it takes the write lock. Each thread reads its
// probes itself, with no hand-over per read: a read's time limit is kept by whoever waits (a
// waiter for a probe, the owner as it goes), which gives up a thread whose read overran, starts
// another in its place and leaves what the given-up read still owed (the sidecar after an
// embedded read) to the others. The owner waits for the threads before it goes; one given up
// holds only the shared state, never the catalogue.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Each read of a probe is waited for at most `read_limit` (by default the walk's per-file
  // preparation limit).
  WalkArtWorkers(const LocalLibrary& library, unsigned threads);
  WalkArtWorkers(const LocalLibrary& library, unsigned threads, std::chrono::nanoseconds read_limit);
  // Probes not started yet finish with no cover; a probe running is waited for, a read in it at
  // most until its limit.
  ~WalkArtWorkers();
  WalkArtWorkers(const WalkArtWorkers&) = delete;
  WalkArtWorkers& operator=(const WalkArtWorkers&) = delete;

  // Queues the probe of `path`; when no thread could be started, probes it here.
  std::shared_ptr<PendingWalkArt> start(const std::filesystem::path& path);
  // The same without waking a thread for each probe: the threads are woken once
  // kProbesPerWake probes wait, by wake(), or when a probe is waited for. A thread that is
  // busy takes the next probe without a wake.
  // With `folder_names` (every name in the file's folder, as the walk listed it) the sidecar
  // look does not list the folder again.
  std::shared_ptr<PendingWalkArt> queue(const std::filesystem::path& path,
                                        std::shared_ptr<const std::vector<std::string>> folder_names = nullptr);
  void wake();
  // Gives up every thread whose read has run past its limit (see above) and answers when the
  // next running read reaches its limit.
  std::chrono::steady_clock::time_point give_up_overrun_reads();

  static constexpr std::size_t kProbesPerWake = 16;

  struct Shared;  // with the threads; a thread given up keeps it

 private:
  std::shared_ptr<Shared> shared_;
};
// Waits for the probe, if one is running, and keeps what it found.
void settle_walk_artwork(FilePrep& prep);
// Without waiting: keeps what a finished probe found; false while the probe still runs.
bool settle_walk_artwork_if_done(FilePrep& prep);

}  // namespace corvane::local::scanner
