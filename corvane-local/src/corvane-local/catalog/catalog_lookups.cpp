#include "corvane-local/catalog/catalog_lookups.hpp"

#include <string>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog_lookups {
namespace {

// LIKE's own wildcards and its escape character, escaped with '\'.
std::string escaped_for_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::optional<std::optional<std::int64_t>>> album_artwork_id(sqlite::Database& db, std::int64_t album_row_id) {
  return db.query_optional<std::optional<std::int64_t>>("SELECT artwork_id FROM albums WHERE id = ?1", album_row_id);
}

Result<std::vector<std::int64_t>> file_ids_of_album(sqlite::Database& db, std::int64_t album_row_id,
                                                    const sql::IdListFailureTexts& failure) {
  return sql::query_ids(db, "SELECT DISTINCT file_id FROM tracks WHERE album_id = ?1 AND file_id IS NOT NULL", failure,
                        album_row_id);
}

Result<std::vector<std::int64_t>> track_ids_of_album(sqlite::Database& db, std::int64_t album_row_id,
                                                     const sql::IdListFailureTexts& failure) {
  return sql::query_ids(db, "SELECT id FROM tracks WHERE album_id = ?1", failure, album_row_id);
}

Result<std::int64_t> count_tracks_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks WHERE file_id = ?1", file_id);
}

Result<bool> catalog_row_exists(sqlite::Database& db, CatalogEntity entity, std::int64_t row_id) {
  std::string_view sql_text;
  switch (entity) {
    case CatalogEntity::Album:
      sql_text = "SELECT 1 FROM albums WHERE id = ?1 LIMIT 1";
      break;
    case CatalogEntity::Track:
      sql_text = "SELECT 1 FROM tracks WHERE id = ?1 LIMIT 1";
      break;
    case CatalogEntity::Artist:
      sql_text = "SELECT 1 FROM artists WHERE id = ?1 LIMIT 1";
      break;
  }
  auto found = db.query_optional<std::int64_t>(sql_text, row_id);
  if (!found) return std::move(found).error();
  return found->has_value();
}

Result<std::vector<std::int64_t>> file_ids_under_folder(sqlite::Database& db, std::string_view folder,
                                                        const sql::IdListFailureTexts& failure) {
  const std::string pattern = escaped_for_like(folder) + "/%";
  return sql::query_ids(db, "SELECT id FROM files WHERE absolute_path LIKE ?1 ESCAPE '\\'", failure, pattern);
}

}  // namespace corvane::local::catalog_lookups
