#pragma once
// The desktop application's own scan of the user's music folders, apart from the library
// engine: walks each source, skips files the file index shows unchanged, reads the tags of the
// others on a small worker pool and streams track records in batches of at most 500 to the
// caller, with progress records and a summary. It writes no catalogue.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_library/folder_scanner/cover_store.hpp"
#include "local_library/folder_scanner/library_index.hpp"
#include "local_library/folder_scanner/scan_cancel.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::permissions {
struct WarnedFolders;
}

namespace corvane::folder_scanner {

// The records the folder scanner fills belong to the scan orchestration.
using scan_orchestration::ScannedTrack;
using scan_orchestration::ScanProgress;
using scan_orchestration::ScanSource;
using scan_orchestration::ScanSummary;

inline constexpr std::size_t kBatchSize = 500;
inline constexpr std::size_t kChannelCapacity = 1000;
inline constexpr std::size_t kIndexChunk = 500;
inline constexpr unsigned kMaxWorkers = 8;

using ProgressCallback = std::function<void(const ScanProgress&)>;
using BatchCallback = std::function<void(const std::vector<ScannedTrack>&)>;

// Blocks the calling thread for the whole scan. Only files whose records the scan received
// are recorded in the index as read, so a file a cancelled or failed read left out is read
// again by the next scan. A source found offline before or after its walk, or whose walk met an
// error that may have left files of it unlisted, is one of the summary's skipped sources. The
// covers found go to `covers`; the sources' access checks warn through `warned_folders`. The
// scan clears `cancel` as it starts and stops once it is set.
ScanSummary scan_paths_streaming(const std::shared_ptr<permissions::WarnedFolders>& warned_folders,
                                 ScanCancel& cancel, const std::vector<ScanSource>& sources,
                                 library_index::LibraryIndex* index,
                                 const std::set<std::string>& force_full_sources, const CoverStore& covers,
                                 const ProgressCallback& on_progress, const BatchCallback& on_batch);

namespace scan_paths_streaming_detail {
// The incremental switch CORVANE_INCREMENTAL_SCAN: on unless "0" or, ignoring case, "false".
bool incremental_switch_on();
// ".../" and the last two components of the path (the root written as "/").
std::string offline_source_label(const std::string& path);
}  // namespace scan_paths_streaming_detail

}  // namespace corvane::folder_scanner
