#include "local_library/sources/source_folder_sync.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/sources/active_source_state.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

constexpr std::string_view kSourceFolderSyncTarget = "corvane_connector_core::local_core_adapter";

void clear_readable_local_unmounted(LocalCoreHandle& core) {
  auto list = sources::read_sources_json();
  if (!list) return;
  std::vector<std::string> readable;
  for (const sources::LibrarySource& source : *list) {
    if (source.status != "unmounted" || source_health::is_network_mount(source.path)) continue;
    if (source_health::bounded_access_check(core.warned_folders, source.path, std::chrono::seconds(5)).outcome ==
        source_health::AccessOutcome::Readable) {
      readable.push_back(source.id);
    }
  }
  if (readable.empty()) return;
  Status written = sources::update_sources_json(
      "clear_local_unmounted", sources::SourcesWriteIntent::Normal,
      [&](std::vector<sources::LibrarySource>& current) -> Result<bool> {
        bool changed = false;
        for (sources::LibrarySource& source : current) {
          if (source.status != "unmounted" || std::find(readable.begin(), readable.end(), source.id) == readable.end()) continue;
          CORVANE_LOG_INFO(kSourceFolderSyncTarget, "[local-core] source {} readable again — marking online", source.id);
          source.status = "online";
          changed = true;
        }
        return changed;
      });
  if (!written) CORVANE_LOG_WARN(kSourceFolderSyncTarget, "[local-core] could not clear unmounted status: {}", written.error().message);
}

}  // namespace

Result<std::vector<std::string>> sync_active_paths(LocalCoreHandle& core, const std::vector<std::string>& requested,
                                                   SourceFolderEngine& engine) {
  std::vector<std::string> wanted = requested;
  if (auto persisted = sources::read_sources_json()) {
    for (const sources::LibrarySource& source : *persisted) {
      if (!library_path_util::trim_unicode_whitespace(source.path).empty()) wanted.push_back(source.path);
    }
  }
  auto resolved = library_path_util::resolve_library_paths(wanted);
  if (!resolved) return resolved.error();
  clear_readable_local_unmounted(core);
  if (auto enabled = engine.enable_folders_with_present_paths(); !enabled) {
    CORVANE_LOG_WARN(kSourceFolderSyncTarget, "[local-core] folder re-enable before sync failed: {}", enabled.error().message);
  } else if (*enabled > 0) {
    CORVANE_LOG_INFO(kSourceFolderSyncTarget, "[local-core] re-enabled {} folder row(s) before path sync", *enabled);
  }
  for (const std::string& path : *resolved) {
    if (Status added = engine.add_folder(path); !added) {
      return fail(fmt::format("failed to add local-core folder {}: {}", path, added.error().message));
    }
  }
  if (Status saved = save_active_source_state(core, ActiveSourceState{*resolved}); !saved) return saved.error();
  return resolved;
}

void handle_hollow_mount_source(LocalCoreHandle& core, const std::string& source_id, const std::string& path,
                                std::int64_t prior_catalog_files, const HollowMountOptions& options) {
  const std::string message = fmt::format(
      "Walk found 0 files on populated source '{}' ({} indexed files) — mount likely hollow; marking offline", path,
      prior_catalog_files);
  CORVANE_LOG_ERROR(kSourceFolderSyncTarget, "[local-core] {}", message);
  nlohmann::json data = nlohmann::json::object();
  data["path"] = path;
  data["prior_catalog_files"] = prior_catalog_files;
  data["source_id"] = source_id;
  diagnostic_log::DiagnosticLog& log = options.diagnostics != nullptr ? *options.diagnostics : diagnostic_log::process_log();
  log.log("error", "library", message, data);
  // Marked for a local folder too: an external disk unmounted under its mount point shows the
  // same empty folder. The next sync marks a local folder that reads again online.
  source_health::source_reachability::persist_source_status_for_reachability(
      source_id, source_health::ReachabilityStatus::AsleepOrUnreachable);
  if (!options.wake || !source_health::is_network_mount(path)) return;
  auto list = sources::read_sources_json();
  if (!list) return;
  for (const sources::LibrarySource& source : *list) {
    if (source.id != source_id) continue;
    if (source.smb_server && source.smb_share) {
      (void)source_health::source_wake::wake_share_under_gate(core, *source.smb_server, *source.smb_share,
                                                              options.wake_options);
    }
    return;
  }
}

}  // namespace corvane::local_core_adapter
