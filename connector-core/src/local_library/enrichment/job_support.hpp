#pragma once
// What several job kinds read the same way.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::enrichment {

struct AlbumNames {
  std::string title;
  std::string artist;  // "Unknown Artist" without an album artist
};
// "album lookup: ..." when the row is missing or the read fails.
Result<AlbumNames> read_album_names(sqlite::Database& db, std::int64_t album_id);

}  // namespace corvane::local_library::enrichment
