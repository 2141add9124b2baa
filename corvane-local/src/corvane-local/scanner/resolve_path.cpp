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

}  // namespace corvane::local::scanner
