#pragma once
// Which registered library source holds an album, worked out at read time from the folder and
// file paths of its tracks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_library/sources.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::album_source_stamp {

// The path without trailing "/". Paths keep their case and their bytes: on this platform two
// paths that differ in case or in surrounding blanks are two places.
std::string membership_key(std::string_view path);

// Album id to the distinct non-empty folder and file paths of its tracks (first-seen order).
Result<std::map<std::int64_t, std::vector<std::string>>> catalog_membership_paths_for_albums(
    sqlite::Database& db, const std::vector<std::int64_t>& album_ids);

// The source whose root is the longest whole-component prefix of one of the paths.
std::optional<std::string> source_id_for_catalog_paths(const std::vector<std::string>& paths,
                                                       const std::vector<sources::LibrarySource>& sources);

}  // namespace corvane::local_library::album_source_stamp
