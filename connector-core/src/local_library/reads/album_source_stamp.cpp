#include "local_library/reads/album_source_stamp.hpp"

#include <algorithm>
#include <span>

#include "corvane-local/catalog/album_file_rows.hpp"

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
    auto rows = local::catalog::read_album_track_paths(db, std::span(album_ids).subspan(at, count));
    if (!rows) return std::move(rows).error();
    for (const auto& row : *rows) {
      auto& list = map[row.album_id];
      append_unique(list, row.folder_path);
      append_unique(list, row.file_path);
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
