#include "local_library/sources/playback_jail.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "corvane-local/catalog/catalog_counts.hpp"
#include "corvane-local/paths.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_library::playback_jail {
namespace {

constexpr std::array<std::string_view, 16> kSystemFolders = {"bin",  "boot", "dev",  "etc", "lib",  "lib32",
                                                             "lib64", "proc", "root", "run", "sbin", "srv",
                                                             "sys",   "tmp",  "usr",  "var"};

}  // namespace

bool is_system_root(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  if (!normal.is_absolute()) return true;  // a relative root would depend on the working folder
  std::vector<std::string> parts;
  for (const auto& part : normal.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.empty()) return true;
  return parts.size() == 1 && std::find(kSystemFolders.begin(), kSystemFolders.end(), parts[0]) != kSystemFolders.end();
}

bool path_under_roots(const std::filesystem::path& file, const std::vector<std::filesystem::path>& roots) {
  const std::string display = local::paths::storage_path_string(file);
  for (const auto& root : roots) {
    if (is_system_root(root)) continue;
    if (library_path_util::path_is_same_or_under(display, local::paths::storage_path_string(root))) return true;
  }
  return false;
}

std::vector<std::filesystem::path> canonical_source_roots() {
  std::vector<std::filesystem::path> roots;
  auto list = sources::read_sources_json();
  if (!list) return roots;
  for (const auto& source : *list) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(source.path, error);
    if (!error && !is_system_root(canonical)) roots.push_back(std::move(canonical));
  }
  return roots;
}

Result<bool> file_allowed_for_library_playback(local_core_adapter::LocalCoreHandle& core,
                                               const std::filesystem::path& file,
                                               const std::vector<std::filesystem::path>& roots) {
  if (path_under_roots(file, roots)) return true;
  return file_present_in_library_catalog(core, file);
}

Result<bool> file_present_in_library_catalog(local_core_adapter::LocalCoreHandle& core,
                                             const std::filesystem::path& file) {
  if (auto gate = commands::ensure_library_read_initialized(core); !gate)
    return std::move(gate).error();
  auto db = library_sqlite::open_library_connection(true);
  if (!db) return Error("playback jail db open failed: " + db.error().message);
  const std::string display = local::paths::storage_path_string(file);
  auto present = local::catalog_counts::is_present_file(*db, local::paths::canonical_path_key(display), display);
  if (!present) return Error("playback jail catalog lookup failed: " + present.error().message);
  return *present;
}

}  // namespace corvane::local_library::playback_jail
