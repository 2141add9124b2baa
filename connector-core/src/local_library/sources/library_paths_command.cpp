#include "local_library/sources/library_paths_command.hpp"

#include <filesystem>
#include <set>

#include "common/random.hpp"
#include "corvane-local/paths.hpp"
#include "local_library/sources/playback_jail.hpp"
#include "local_library/sources/source_health.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::local_library {
namespace {

constexpr std::string_view kTarget = "local_library::commands";

Status replace_paths(app_state_lock::AppStateLock& state, std::vector<std::filesystem::path> paths) {
  auto locked = state.lock();
  if (!locked) return locked.error();
  locked.value()->canonical_jail_paths = std::move(paths);
  return {};
}

sources::LibrarySource source_for(const std::string& canonical, const std::vector<sources::LibrarySource>& current) {
  const sources::LibrarySource* existing = nullptr;
  for (const auto& source : current) {
    if (source.path == canonical) {
      existing = &source;
      break;
    }
  }
  std::optional<network_volume::ShareAddress> share;
  if (source_health::is_network_mount(canonical)) {
    auto mount = source_health::extract_mount_point(canonical);
    if (mount && !mount->empty()) share = source_health::resolve_smb_server_from_mount(*mount);
    if (share) CORVANE_LOG_INFO(kTarget, "[set_library_paths] detected SMB: {}:{}", share->server, share->share);
  }
  sources::LibrarySource made;
  made.path = canonical;
  made.status = "online";
  if (existing) {
    made.id = existing->id;
    made.label = existing->label;
    made.smb_mac = existing->smb_mac;
    made.smb_server = existing->smb_server;
    made.smb_share = existing->smb_share;
  } else {
    made.id = random::uuid_v4_text();
    const std::string name = std::filesystem::path(canonical).filename().string();
    made.label = name.empty() ? "Music" : local::paths::utf8_lossy(name);
  }
  if (share) {
    if (!made.smb_server) made.smb_server = share->server;
    if (!made.smb_share) made.smb_share = share->share;
  }
  return made;
}

}  // namespace

Status set_library_paths(app_state_lock::AppStateLock& state, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    CORVANE_LOG_INFO(kTarget,
                     "[set_library_paths] empty paths — updating in-memory library_paths only, not writing "
                     "library_sources.json");
    return replace_paths(state, {});
  }
  auto current = sources::read_sources_json_for_update("set_library_paths");
  if (!current) return std::move(current).error();

  std::vector<sources::LibrarySource> next;
  std::vector<std::filesystem::path> canonical_paths;
  std::set<std::string> seen;
  for (const std::string& submitted : paths) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(submitted, error);
    if (error) {
      CORVANE_LOG_WARN(kTarget, "[set_library_paths] skipping unresolvable path {}: {}", submitted, error.message());
      continue;
    }
    if (playback_jail::is_system_root(canonical)) {
      return Error("refused library folder " + canonical.string() +
                   ": the file system's root or a system folder cannot be a library source");
    }
    const std::string text = local::paths::storage_path_string(canonical);
    CORVANE_LOG_INFO(kTarget, "[set_library_paths] allowed: {:?}", text);
    if (!seen.insert(text).second) continue;
    next.push_back(source_for(text, *current));
    canonical_paths.push_back(canonical);
  }
  if (next.empty() && !current->empty()) {
    CORVANE_LOG_WARN(kTarget,
                     "[set_library_paths] all {} paths failed to resolve — keeping {} existing sources on disk",
                     paths.size(), current->size());
    return {};
  }
  if (auto replaced = replace_paths(state, std::move(canonical_paths)); !replaced) return replaced;
  if (auto written = sources::write_sources_json_inner(next, sources::SourcesWriteIntent::Normal); !written) {
    CORVANE_LOG_ERROR(kTarget, "[set_library_paths] failed to write library_sources.json: {}", written.error().message);
    return written;
  }
  return {};
}

}  // namespace corvane::local_library
