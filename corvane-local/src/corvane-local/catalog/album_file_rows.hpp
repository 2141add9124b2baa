#pragma once
// The files behind albums: the present files an album plays from, and the folder and file
// paths of every track of a set of albums.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog {

struct AlbumFileRow {
  std::int64_t file_id = 0;
  std::int64_t folder_id = 0;
  std::string path;
};

// Present files of the album's present tracks, by file id.
Result<std::vector<AlbumFileRow>> read_present_album_files(sqlite::Database& db, std::int64_t album_id);

struct AlbumTrackPathRow {
  std::int64_t album_id = 0;
  // Empty when the file has no folder.
  std::string folder_path;
  std::string file_path;
};

// One row per track of the albums. Each id is one bound parameter: callers keep a call's ids
// under SQLite's parameter limit.
Result<std::vector<AlbumTrackPathRow>> read_album_track_paths(sqlite::Database& db,
                                                              std::span<const std::int64_t> album_ids);

}  // namespace corvane::local::catalog
