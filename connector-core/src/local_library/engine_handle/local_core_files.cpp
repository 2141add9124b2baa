// The engine handle's file work: the one-time move out of the legacy engine folder and the
// deletion of a catalogue with its side files.

#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace fs = std::filesystem;

namespace {

// A regular file whose length is known and not zero.
bool is_present_catalogue(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

Status create_dirs(const fs::path& dir, std::string_view text_prefix) {
  if (Status made = corvane::fs::create_private_dirs(dir); !made) {
    return Error(fmt::format("{} {}: {}", text_prefix, dir.string(), made.error().message));
  }
  return {};
}

}  // namespace

Status copy_path_if_present(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  (void)fs::symlink_status(source, ec);
  if (ec) return {};
  if (destination.has_parent_path()) {
    if (auto made = create_dirs(destination.parent_path(), "failed creating"); !made) return made;
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(fmt::format("failed copying {} -> {}: {}", source.string(), destination.string(), ec.message()));
  return {};
}

Status copy_dir_if_present(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  if (auto made = create_dirs(destination, "failed creating"); !made) return made;
  fs::directory_iterator it(source, ec);
  if (ec) return Error(fmt::format("read_dir {}: {}", source.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error(fmt::format("read_dir entry {}: {}", source.string(), ec.message()));
    const fs::path target = destination / it->path().filename();
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    auto copied = is_dir ? copy_dir_if_present(it->path(), target) : copy_path_if_present(it->path(), target);
    if (!copied) return copied;
  }
  if (ec) return Error(fmt::format("read_dir entry {}: {}", source.string(), ec.message()));
  return {};
}

Status migrate_legacy_data(const fs::path& legacy_dir, const fs::path& root) {
  if (legacy_dir == root) return {};
  const fs::path legacy_db = legacy_dir / "corvane-local.sqlite";
  if (!is_present_catalogue(legacy_db)) return {};
  if (is_present_catalogue(root / "corvane-local.sqlite")) {
    CORVANE_LOG_WARN(kTarget,
                     "[local-core] Both legacy ({}) and canonical ({}) local-core databases exist; using canonical only.",
                     legacy_dir.string(), root.string());
    return {};
  }
  CORVANE_LOG_WARN(kTarget, "[local-core] Migrating library data from legacy path {} to canonical {}",
                   legacy_dir.string(), root.string());
  if (auto made = create_dirs(root, "failed creating canonical local-core dir"); !made) return made;
  if (auto copied = copy_path_if_present(legacy_db, root / "corvane-local.sqlite"); !copied) return copied;
  if (auto copied = copy_dir_if_present(legacy_dir / "artwork", root / "artwork"); !copied) return copied;
  std::error_code ec;
  fs::directory_iterator it(legacy_dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == "artwork" || name == "corvane-local.sqlite") continue;
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec);
    auto copied = is_dir ? copy_dir_if_present(it->path(), root / name) : copy_path_if_present(it->path(), root / name);
    if (!copied) return copied;
  }
  return {};
}

Status delete_database_sidecars(const fs::path& db_path) {
  for (const fs::path& path : {db_path, sidecar_path(db_path, "-wal"), sidecar_path(db_path, "-shm")}) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec || !fs::exists(fs::symlink_status(path, ec))) continue;
    if (!fs::remove(path, ec) && ec) return Error(fmt::format("failed deleting {}: {}", path.string(), ec.message()));
    CORVANE_LOG_INFO(kTarget, "[local-core] deleted database file {}", path.string());
  }
  return {};
}

}  // namespace corvane::local_core_adapter
