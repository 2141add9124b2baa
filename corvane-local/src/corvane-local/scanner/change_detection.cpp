#include "corvane-local/scanner/change_detection.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "corvane-local/clock_text.hpp"
#include "common/utf8.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

std::string system_error_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

std::string time_text(const timespec& at) {
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return catalogue_time_text(time::SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// The path below the root as a key: lossy UTF-8, names kept as they are.
std::string key_for(const std::filesystem::path& root, const std::filesystem::path& dir) {
  if (dir == root) return {};
  const std::filesystem::path relative = dir.lexically_relative(root);
  std::string key = paths::storage_path_string(relative);
  while (!key.empty() && key.back() == '/') key.pop_back();
  while (!key.empty() && key.front() == '/') key.erase(key.begin());
  return key;
}

std::filesystem::path absolute_for(const std::filesystem::path& root, const std::string& key) {
  return key.empty() ? root : root / key;
}

}  // namespace

Result<DirTreeSnapshot> capture_dir_tree_snapshot(const std::filesystem::path& root) {
  DirTreeSnapshot snapshot;
  struct PendingDir {
    std::filesystem::path path;
    struct stat status;
  };
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return errors::io(root, system_error_text(errno));
  // Links are followed, so a link back up the tree would recurse until the paths grow too
  // long; each real directory is entered once instead.
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<PendingDir> stack{{root, root_status}};
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert({dir.status.st_dev, dir.status.st_ino}).second) continue;
    snapshot.entries[key_for(root, dir.path)] = DirEntrySnapshot{time_text(dir.status.st_mtim)};

    DIR* handle = ::opendir(dir.path.c_str());
    if (handle == nullptr) return errors::io(dir.path, system_error_text(errno));
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) {
        const int code = errno;
        ::closedir(handle);
        if (code != 0) return errors::io(dir.path, system_error_text(code));
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.front() == '.' && utf8::is_valid_utf8(name)) continue;
      // Only directories are recorded: an entry the directory itself says is neither a
      // directory nor a link (a music file, mostly) needs no stat. Where the file system does
      // not say (DT_UNKNOWN), the stat decides.
      if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
      std::filesystem::path child = dir.path / name;
      struct stat child_status {};
      if (::stat(child.c_str(), &child_status) != 0) continue;  // one bad entry is skipped
      if (S_ISDIR(child_status.st_mode)) stack.push_back({std::move(child), child_status});
    }
  }
  snapshot.recorded_at = catalogue_now_text();
  return snapshot;
}

Result<std::vector<std::filesystem::path>> find_changed_subtree_roots(
    const std::filesystem::path& root, const DirTreeSnapshot& stored) {
  auto current = capture_dir_tree_snapshot(root);
  if (!current.ok()) return std::move(current).error();
  std::vector<std::string> changed;
  for (const auto& [key, entry] : current->entries) {
    const auto previous = stored.entries.find(key);
    if (stored.entries.empty() || previous == stored.entries.end() ||
        !mtime_tolerance::mtimes_match_for_path(
            previous->second.modified_at, entry.modified_at,
            paths::storage_path_string(absolute_for(root, key)))) {
      changed.push_back(key);
    }
  }
  std::stable_sort(changed.begin(), changed.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  std::vector<std::string> kept;
  for (const std::string& key : changed) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& outer) {
      return key == outer ||
             (key.size() > outer.size() && key.compare(0, outer.size(), outer) == 0 &&
              key[outer.size()] == '/');
    });
    if (!covered) kept.push_back(key);
  }
  std::vector<std::filesystem::path> roots;
  roots.reserve(kept.size());
  for (const std::string& key : kept) roots.push_back(absolute_for(root, key));
  return roots;
}

bool path_in_subtree_scope(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) return true;
  for (const std::string& root : roots) {
    if (path == root) return true;
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace corvane::local::scanner::change_detection
