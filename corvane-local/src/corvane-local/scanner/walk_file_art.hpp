#pragma once
// Covers found while walking, parked per file in `walk_file_artwork` until tag
// materialisation has put the file's track on an album.

#include <cstdint>
#include <optional>

#include "corvane-local/artwork/candidate.hpp"
#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::walk_file_art {

Status persist_walk_file_artwork_on_connection(sqlite::Database& db, std::int64_t file_id,
                                               const artwork::PreparedArtworkIo& io);
Result<std::optional<artwork::PreparedArtworkIo>> load_walk_file_artwork_on_connection(
    sqlite::Database& db, std::int64_t file_id);
// True when the parked cover became the album's artwork.
Result<bool> apply_walk_file_artwork_to_album_on_connection(sqlite::Database& db,
                                                            std::int64_t file_id,
                                                            std::int64_t album_id);
Status clear_walk_file_artwork_on_connection(sqlite::Database& db, std::int64_t file_id);

}  // namespace corvane::local::scanner::walk_file_art
