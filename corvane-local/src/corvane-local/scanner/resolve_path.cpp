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

// The folder last resolved on this thread, as given and as resolved.
struct ResolvedFolder {
  std::string given;
  std::filesystem::path resolved;
};
thread_local std::optional<ResolvedFolder> t_last_folder;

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
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    if (error) return std::nullopt;
    t_last_folder = ResolvedFolder{folder, std::move(resolved)};
  }
  return paths::storage_path_string(t_last_folder->resolved / text.substr(slash + 1));
}

}  // namespace corvane::local::scanner
