#include "corvane-local/artwork/artwork_lookup.hpp"

namespace corvane::local::artwork {

Result<std::optional<ArtworkFile>> find_artwork_by_id_or_hash(sqlite::Database& db, std::string_view id_or_hash) {
  auto statement =
      db.prepare("SELECT mime_type, file_path, hash FROM artwork WHERE CAST(id AS TEXT) = ?1 OR hash = ?1 LIMIT 1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind(1, id_or_hash); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<ArtworkFile>();
  ArtworkFile file;
  if (auto read = statement->read_all(file.mime_type, file.file_path, file.hash); !read) {
    return std::move(read).error();
  }
  return std::optional<ArtworkFile>(std::move(file));
}

}  // namespace corvane::local::artwork
