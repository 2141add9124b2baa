#include "corvane-local/scanner/resolve_path.hpp"

#include <sys/stat.h>

#include <system_error>

#include "corvane-local/error.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner {

Result<std::string> resolve_scan_absolute_path(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) return paths::storage_path_string(canonical);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errors::io(path, error.message());
  return paths::storage_path_string(path);
}

namespace {

// A folder resolved on this thread, as given and as resolved.
struct ResolvedFolder {
  std::string given;
  std::filesystem::path resolved;
};
// The folder last resolved on this thread, and the parent of the last folder resolved through
// its parent.
thread_local std::optional<ResolvedFolder> t_last_folder;
thread_local std::optional<ResolvedFolder> t_last_parent;

std::optional<std::filesystem::path> canonical_or_none(const std::string& text) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(text, error);
  if (error) return std::nullopt;
  return resolved;
}

// The canonical form of an absolute folder. A directory that is no link, named plainly in a
// parent resolved before, is its parent's resolved form and its own name: one look at the
// folder where resolving it whole asks about every part of its path, and where every folder
// holds a file or two the folders of one parent follow one another.
std::optional<std::filesystem::path> resolve_folder(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  const std::string_view name = std::string_view(folder).substr(slash + 1);
  if (slash == std::string::npos || name.empty() || name == "." || name == "..") return canonical_or_none(folder);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return canonical_or_none(folder);
  const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
  if (!t_last_parent || t_last_parent->given != parent) {
    auto resolved = canonical_or_none(parent);
    if (!resolved) return canonical_or_none(folder);
    t_last_parent = ResolvedFolder{parent, std::move(*resolved)};
  }
  return t_last_parent->resolved / name;
}

}  // namespace

std::optional<std::string> resolve_regular_file_by_folder(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  if (text.empty() || text.front() != '/' || slash == std::string::npos) return std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A regular file's own name resolves to itself: the file's canonical path is its folder's
  // followed by that name.
  const std::string folder = slash == 0 ? std::string("/") : text.substr(0, slash);
  if (!t_last_folder || t_last_folder->given != folder) {
    auto resolved = resolve_folder(folder);
    if (!resolved) return std::nullopt;
    t_last_folder = ResolvedFolder{folder, std::move(*resolved)};
  }
  return paths::storage_path_string(t_last_folder->resolved / text.substr(slash + 1));
}

}  // namespace corvane::local::scanner
