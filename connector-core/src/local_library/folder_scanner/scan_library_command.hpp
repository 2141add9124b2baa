#pragma once
// The folder scan the page starts with `scan_library`: which sources must be walked in full
// (the backend holds no tracks for them, or cannot tell), the streaming scan itself with the
// file index in the application's data folder, and the report of what each source's scan saw
// to the backend afterwards.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_library/folder_scanner/scan_paths_streaming.hpp"

namespace corvane::folder_scanner {

// One source per path, in order, each with a fresh random id and no scan path.
std::vector<ScanSource> placeholder_sources(const std::vector<std::string>& paths);

// The ids of the sources to walk in full: all of them without a usable token; otherwise those
// for which the backend's source summary fails or counts no tracks.
std::set<std::string> query_empty_sources(const std::vector<ScanSource>& sources, const std::optional<std::string>& token,
                                          const std::string& api_origin);

// Opens the file index in `data_dir` (the scan runs without one when it cannot be opened),
// decides the force-full set and runs the streaming scan, whose access checks warn through
// `warned_folders` and which `cancel` stops. Blocking.
ScanSummary run_scan_library(const std::shared_ptr<permissions::WarnedFolders>& warned_folders, ScanCancel& cancel,
                             const std::vector<ScanSource>& sources, const std::filesystem::path& data_dir,
                             const std::optional<std::string>& token, const std::string& api_origin,
                             const CoverStore& covers, const ProgressCallback& on_progress,
                             const BatchCallback& on_batch);

// Posts, per scanned source not skipped (offline, or its walk did not finish: the backend would
// take the paths the scan missed as deleted), the paths the scan saw; hands each backend verdict
// (JSON text) to `on_result`. Blocking; a failure for one source never stops the others.
void post_scan_reconcile(const std::map<std::string, std::vector<std::string>>& seen_paths_by_source,
                         const std::vector<std::string>& skipped_sources, const std::optional<std::string>& token,
                         const std::string& api_origin, const std::function<void(const std::string&)>& on_result);

}  // namespace corvane::folder_scanner
