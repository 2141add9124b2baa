#include "local_library/album_source_stamp.hpp"

#include <algorithm>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::album_source_stamp {
namespace {

constexpr std::size_t kBatch = 500;

void add_distinct(std::vector<std::string>& paths, std::string path) {
  if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
  paths.push_back(std::move(path));
}

}  // namespace

std::string membership_key(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Result<std::map<std::int64_t, std::vector<std::string>>> catalog_membership_paths_for_albums(
    sqlite::Database& db, const std::vector<std::int64_t>& album_ids) {
  std::map<std::int64_t, std::vector<std::string>> paths;
  for (std::size_t start = 0; start < album_ids.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, album_ids.size() - start);
    std::string sql =
        "SELECT t.album_id, COALESCE(fo.path, '') AS folder_path, COALESCE(f.absolute_path, '') AS file_path "
        "FROM tracks t JOIN files f ON f.id = t.file_id LEFT JOIN folders fo ON fo.id = f.folder_id "
        "WHERE t.album_id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto statement = db.prepare(sql);
    if (!statement) return Error("prepare album source membership failed: " + statement.error().message);
    Status bound;
    for (std::size_t i = 0; bound && i < count; ++i) bound = statement->bind(static_cast<int>(i + 1), album_ids[start + i]);
    if (!bound) return Error("query album source membership failed: " + bound.error().message);
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return Error("query album source membership failed: " + has_row.error().message);
      if (!*has_row) break;
      auto album_id = statement->read<std::int64_t>(0);
      auto folder = statement->read<std::string>(1);
      auto file = statement->read<std::string>(2);
      if (!album_id || !folder || !file) {
        const Error& error = !album_id ? album_id.error() : (!folder ? folder.error() : file.error());
        return Error("read album source membership row failed: " + error.message);
      }
      auto& list = paths[*album_id];
      add_distinct(list, std::move(*folder));
      add_distinct(list, std::move(*file));
    }
  }
  return paths;
}

std::optional<std::string> source_id_for_catalog_paths(const std::vector<std::string>& paths,
                                                       const std::vector<sources::LibrarySource>& sources) {
  std::optional<std::string> best;
  std::size_t best_length = 0;
  for (const std::string& path : paths) {
    const std::string key = membership_key(path);
    if (key.empty()) continue;
    for (const sources::LibrarySource& source : sources) {
      const std::string root = membership_key(source.path);
      // A source at the file-system root (or with no path) holds nothing by itself.
      if (root.empty()) continue;
      const bool inside = key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/');
      if (!inside) continue;
      if (!best || root.size() > best_length) {
        best = source.id;
        best_length = root.size();
      }
    }
  }
  return best;
}

}  // namespace corvane::local_library::album_source_stamp
