#pragma once
// Counts and covers of the catalogue's files whose absolute path lies in [first, last).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::path_range_reads {

struct PathRange {
  std::string_view first;
  std::string_view last;  // excluded
};

Result<std::int64_t> count_albums_in_path_range(sqlite::Database& db, PathRange range);
Result<std::int64_t> count_tracks_in_path_range(sqlite::Database& db, PathRange range);
// The cover address of an album with a track in the range, or none.
Result<std::optional<std::string>> first_cover_art_url_in_path_range(sqlite::Database& db, PathRange range);

}  // namespace corvane::local::path_range_reads
