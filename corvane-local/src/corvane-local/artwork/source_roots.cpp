#include "corvane-local/artwork/source_roots.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/library.hpp"

namespace corvane::local::artwork::source_roots {
namespace {

namespace stdfs = std::filesystem;

bool is_same_or_under(const stdfs::path& path, const stdfs::path& root) {
  auto root_end = root.end();
  // A trailing separator leaves an empty last component.
  if (root_end != root.begin() && std::prev(root_end)->empty()) --root_end;
  auto walked = path.begin();
  for (auto part = root.begin(); part != root_end; ++part, ++walked) {
    if (walked == path.end() || *walked != *part) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<stdfs::path>> library_folder_paths(const LocalLibrary& engine) {
  auto folders = engine.list_folders();
  if (!folders) return std::move(folders).error();
  std::vector<stdfs::path> paths;
  paths.reserve(folders->size());
  for (const model::Folder& folder : *folders) paths.emplace_back(folder.path);
  return paths;
}

bool resolves_inside(const stdfs::path& file, const std::vector<stdfs::path>& roots) {
  std::error_code error;
  const stdfs::path resolved = stdfs::canonical(file, error);
  if (error) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const stdfs::path& root) {
    std::error_code root_error;
    const stdfs::path resolved_root = stdfs::canonical(root, root_error);
    return !root_error && is_same_or_under(resolved, resolved_root);
  });
}

}  // namespace corvane::local::artwork::source_roots
