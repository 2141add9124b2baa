#include "local_library/album_source_stamp.hpp"

#include <algorithm>

namespace corvane::local_library::album_source_stamp {
namespace {

void append_unique(std::vector<std::string>& list, const std::string& path) {
  if (path.empty() || std::find(list.begin(), list.end(), path) != list.end()) return;
  list.push_back(path);
}

}  // namespace

std::string membership_key(std::string_view path) {
  std::string key(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

Result<MembershipMap> catalog_membership_paths_for_albums(sqlite::Database& db, const std::vector<std::int64_t>& album_ids) {
  MembershipMap map;
  for (std::size_t at = 0; at < album_ids.size(); at += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, album_ids.size() - at);
    std::string placeholders;
    for (std::size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ",?";
    auto statement = db.prepare(
        "SELECT t.album_id, COALESCE(fo.path, ''), COALESCE(f.absolute_path, '') FROM tracks t "
        "INNER JOIN files f ON f.id = t.file_id LEFT JOIN folders fo ON fo.id = f.folder_id "
        "WHERE t.album_id IN (" + placeholders + ")");
    if (!statement) return Error("prepare album source membership failed: " + statement.error().message);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), album_ids[at + i]); !bound) {
        return Error("query album source membership failed: " + bound.error().message);
      }
    }
    while (true) {
      auto row = statement->step();
      if (!row) return Error("query album source membership failed: " + row.error().message);
      if (!*row) break;
      auto album = statement->read<std::int64_t>(0);
      auto folder = statement->read<std::string>(1);
      auto file = statement->read<std::string>(2);
      if (!album || !folder || !file) {
        return Error("read album source membership row failed: " +
                     (!album ? album.error() : !folder ? folder.error() : file.error()).message);
      }
      auto& list = map[*album];
      append_unique(list, *folder);
      append_unique(list, *file);
    }
  }
  return map;
}

std::optional<std::string> source_id_for_catalog_paths(const std::vector<std::string>& paths,
                                                       const std::vector<sources::LibrarySource>& sources) {
  if (paths.empty() || sources.empty()) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_length = 0;
  for (const auto& path : paths) {
    const std::string key = membership_key(path);
    if (key.empty()) continue;
    for (const auto& source : sources) {
      // A root made only of "/" gives the empty key: a source at the file-system root claims nothing.
      const std::string root = membership_key(source.path);
      if (root.empty()) continue;
      const bool matches = key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/');
      if (matches && (!best || root.size() > best_length)) {
        best = source.id;
        best_length = root.size();
      }
    }
  }
  return best;
}

}  // namespace corvane::local_library::album_source_stamp
