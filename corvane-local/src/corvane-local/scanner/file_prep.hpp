#pragma once
// One audio file as the walk prepared it, off the write lock, for the batch commit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane-local/artwork/candidate.hpp"

namespace corvane::local::scanner {

// A walk-time cover probe running on a worker of its own while the walk goes on.
struct PendingWalkArt {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<artwork::PreparedArtworkIo> artwork;
  std::chrono::steady_clock::time_point deadline;
};

struct FilePrep {
  std::optional<artwork::PreparedArtworkIo> artwork;
  // The cover probe still running for the file; `settle_walk_artwork` turns it into `artwork`
  // before the batch commit (a probe past its deadline counts as no cover).
  std::shared_ptr<PendingWalkArt> pending_artwork;
  std::filesystem::path resolved_path;
  std::string absolute_path;  // storage form of resolved_path
  std::string modified_at;
  std::string relative_path;  // below the folder root; the whole path when not below it
  std::string file_name;
  std::string extension;  // normalised; empty when there is none
  std::int64_t size_bytes = 0;
};

// Waits for the file's cover probe, if one is running, and keeps what it found.
void settle_walk_artwork(FilePrep& prep);

}  // namespace corvane::local::scanner
