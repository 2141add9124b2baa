#include "corvane-local/edits/album_edits.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::album_edits {

std::optional<std::string> album_directory_key(std::string_view file_path) {
  const std::filesystem::path parent = std::filesystem::path(std::string(file_path)).parent_path();
  if (parent.empty()) return std::nullopt;
  return paths::canonical_path_key(paths::storage_path_string(parent));
}

Result<std::set<std::string>> album_directory_keys_for_album(sqlite::Database& db,
                                                             std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.album_id = ?1 AND t.status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  std::set<std::string> keys;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return keys;
    if (statement->is_null(0)) continue;
    if (auto key = album_directory_key(statement->get_text(0))) keys.insert(std::move(*key));
  }
}

Result<std::optional<std::int64_t>> find_user_edited_album_for_ingest(sqlite::Database& db,
                                                                      std::int64_t file_id,
                                                                      std::string_view album_title) {
  auto path = db.query_one<std::optional<std::string>>(
      "SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!path) return std::move(path).error();
  if (!path->has_value()) {
    return Error("Invalid column type Null at index: 0, name: absolute_path",
                 std::string(sqlite::kConversionCode));
  }
  const auto directory = album_directory_key(**path);
  if (!directory) return std::optional<std::int64_t>();

  // Read the candidates first: their directory sets need the connection again.
  std::vector<std::pair<std::int64_t, std::string>> edited;
  {
    auto statement =
        db.prepare("SELECT id, title FROM albums WHERE COALESCE(user_edited, 0) = 1");
    if (!statement) return std::move(statement).error();
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      edited.emplace_back(statement->get_int64(0), statement->get_text(1));
    }
  }
  const std::string wanted = identity::normalize_album_title(album_title);
  for (const auto& [album_id, title] : edited) {
    if (identity::normalize_album_title(title) != wanted) continue;
    auto keys = album_directory_keys_for_album(db, album_id);
    if (!keys) return std::move(keys).error();
    if (keys->contains(*directory)) return std::optional<std::int64_t>(album_id);
  }
  return std::optional<std::int64_t>();
}

}  // namespace corvane::local::album_edits
