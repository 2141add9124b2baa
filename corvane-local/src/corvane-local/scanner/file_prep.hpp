#pragma once
// One audio file as the walk prepared it, off the write lock, for the batch commit.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane-local/artwork/candidate.hpp"

namespace corvane::local::scanner {

struct PendingWalkArt;
struct PendingTagRead;

struct FilePrep {
  std::optional<artwork::PreparedArtworkIo> artwork;
  // The cover probe still running for the file; the batch commit turns it into `artwork`
  // (settle_walk_artwork) before it takes the write lock.
  std::shared_ptr<PendingWalkArt> pending_artwork;
  std::filesystem::path resolved_path;
  std::string absolute_path;  // storage form of resolved_path
  std::string modified_at;
  std::string relative_path;  // below the folder root; the whole path when not below it
  std::string file_name;
  std::string extension;  // normalised; empty when there is none
  std::int64_t size_bytes = 0;
  // Whether a cover probe is wanted is left to the batch commit, which reads the file's row
  // anyway (walk_art_probe::decide_walk_art_or_defer).
  bool walk_art_undecided = false;
  // The file's tag read beside the walk, when the walk writes the file with its tags (see
  // WalkIngest).
  std::shared_ptr<PendingTagRead> pending_tags;
};

}  // namespace corvane::local::scanner
