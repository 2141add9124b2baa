#pragma once
// Reading one album's files again on request, without a scan of their folders: the files'
// tag-reading jobs are replaced by fresh pending ones. Touches no file, track or scan run row.

#include <cstdint>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::album_retag {

struct ForceRetagQueued {
  // One per present track of the album on a present file (a file with two such tracks
  // counts twice).
  std::uint64_t files = 0;
  // Distinct folders of those files, in order of first appearance by file id.
  std::vector<std::int64_t> folder_ids;
};

// Blocks until the jobs are committed; all of them or none are queued.
Result<ForceRetagQueued> start_force_retag_album(const LocalLibrary& library, std::int64_t album_id);

}  // namespace corvane::local::album_retag
