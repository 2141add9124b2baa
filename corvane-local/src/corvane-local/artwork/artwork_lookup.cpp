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
  return std::optional<ArtworkFile>(ArtworkFile{statement->get_text(0), statement->get_text(1), statement->get_text(2)});
}

}  // namespace corvane::local::artwork
