#pragma once
// Track rows for files that have none yet, written a block of rows per statement. The
// full-text index behind the tracks table writes what it gathered at every statement of the
// transaction that follows a change, so one statement per row cost one index write per row.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

struct NewTrackRow {
  std::int64_t file_id = 0;
  const TrackTags* tags = nullptr;
  std::string title;
  std::int64_t album_id = 0;
  std::string now;
};

// Inserts the rows in their order (ids grow with it), as "present" tracks. Every file must be
// without a track row and listed once. Returns each file's new track id.
Result<std::unordered_map<std::int64_t, std::int64_t>> insert_new_track_rows(sqlite::Database& db,
                                                                               const std::vector<NewTrackRow>& rows);

}  // namespace corvane::local::scanner::tags
