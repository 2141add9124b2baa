#pragma once
// Single-row and id-list lookups the catalogue edits decide on: an album's artwork link, the
// files and tracks of an album, a file's users, the existence of a row, the files under a folder.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/db/counted_reads.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog_lookups {

// None when the album has no row; otherwise its artwork id, which may itself be null.
Result<std::optional<std::optional<std::int64_t>>> album_artwork_id(sqlite::Database& db, std::int64_t album_row_id);
// The distinct non-null file ids of the album's tracks.
Result<std::vector<std::int64_t>> file_ids_of_album(sqlite::Database& db, std::int64_t album_row_id,
                                                    const sql::IdListFailureTexts& failure);
Result<std::vector<std::int64_t>> track_ids_of_album(sqlite::Database& db, std::int64_t album_row_id,
                                                     const sql::IdListFailureTexts& failure);
Result<std::int64_t> count_tracks_of_file(sqlite::Database& db, std::int64_t file_id);

enum class CatalogEntity { Album, Track, Artist };
Result<bool> catalog_row_exists(sqlite::Database& db, CatalogEntity entity, std::int64_t row_id);

// The file rows whose absolute path lies inside `folder` (no trailing separator; empty for the
// root): the folder's own separator closes the prefix, so "Music" never matches "Music Archive".
// In the order the table gives them, duplicates possible.
Result<std::vector<std::int64_t>> file_ids_under_folder(sqlite::Database& db, std::string_view folder,
                                                        const sql::IdListFailureTexts& failure);

}  // namespace corvane::local::catalog_lookups
