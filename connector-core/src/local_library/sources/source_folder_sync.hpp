#pragma once
// Before a scan walks anything the engine's folders are made to match the library sources;
// after a walk, a populated network source that showed no files is treated as a hollow mount
// (the share is mounted but its contents are not reachable), never as deleted files.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "local_library/sources/source_wake.hpp"

namespace corvane::diagnostic_log {
class DiagnosticLog;
}

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

// What the sync needs of the engine.
class SourceFolderEngine {
 public:
  virtual ~SourceFolderEngine() = default;
  // Re-enables folders whose paths exist again; answers how many.
  virtual Result<std::uint32_t> enable_folders_with_present_paths() = 0;
  // Adds an enabled folder for the path unless one exists.
  virtual Status add_folder(const std::string& path) = 0;
};

// The requested paths plus every persisted source's path, resolved, de-duplicated and sorted;
// each added to the engine, then saved as the active source state. Local sources left marked
// "unmounted" whose folders can be read again are marked "online". The state is saved through
// `core`.
Result<std::vector<std::string>> sync_active_paths(LocalCoreHandle& core, const std::vector<std::string>& requested,
                                                   SourceFolderEngine& engine);

struct HollowMountOptions {
  source_health::source_wake::WakeOptions wake_options;
  bool wake = true;  // false where no wake may run (the caller has no time for it)
  diagnostic_log::DiagnosticLog* diagnostics = nullptr;  // the process's log when null
};

// A walk found 0 files on a source the catalogue holds files for: logs it, records the source
// "unmounted" in the sources file and, for a source on a network mount, wakes its share (under
// the share's wake gate) when the sources file names its server and share. The wake runs under
// the share gates of `core`.
void handle_hollow_mount_source(LocalCoreHandle& core, const std::string& source_id, const std::string& path,
                                std::int64_t prior_catalog_files, const HollowMountOptions& options = {});

}  // namespace corvane::local_core_adapter
