#pragma once
// Albums the user edited keep the new files of their directory: the ingest asks here first.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::album_edits {

// The path key of the file's parent directory; none for a path without one.
std::optional<std::string> album_directory_key(std::string_view file_path);
// Directory keys of the album's present tracks.
Result<std::set<std::string>> album_directory_keys_for_album(sqlite::Database& db,
                                                             std::int64_t album_id);
// The user-edited album owning files of this file's directory under the same title.
Result<std::optional<std::int64_t>> find_user_edited_album_for_ingest(sqlite::Database& db,
                                                                      std::int64_t file_id,
                                                                      std::string_view album_title);

}  // namespace corvane::local::album_edits
