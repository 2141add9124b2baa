#pragma once
// The drivers of batch materialisation: folders whose tag reading has finished are materialised
// completely, staged rows left behind by an interrupted run are recovered at start-up and after
// a scan, and a scan may materialise a bounded number of rows early.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::tags {

inline constexpr auto kMaterializeRetryPause = std::chrono::milliseconds(25);
inline constexpr std::uint32_t kIncrementalMaterializeBudget = 300;
inline constexpr std::string_view kStartupOrphanReason = "startup";
inline constexpr std::string_view kPostScanOrphanReason = "post-scan-stale";

struct MaterializationSweepSummary {
  std::uint32_t folders = 0;
  std::uint32_t staged_rows = 0;
  std::uint32_t new_albums = 0;
  bool operator==(const MaterializationSweepSummary&) const = default;
};

// Batch after batch until the folder has no staged rows; 0 while the folder's scan runs. A batch
// that got no write connection is retried after a pause, except on a read-only engine, which
// fails with the write-mutex-busy error instead of retrying for ever (the orphan sweeps too).
// A stop is seen between batches: the rows materialised by then are answered, the rest stay
// staged for the next sweep.
Result<std::uint32_t> sweep_materialize_folder_chunked(const LocalLibrary& library, std::int64_t folder_id,
                                                       const std::stop_token& stop = {});

// Every folder (or every listed one) with staged rows, no pending or running read-tags job and
// no scan in progress.
Result<MaterializationSweepSummary> sweep_materialize_ready_folders(
    const LocalLibrary& library, const std::optional<std::vector<std::int64_t>>& folder_ids,
    std::string_view context);

// A stop is seen between folders and between batches; the summary counts what was committed.
Result<MaterializationSweepSummary> sweep_orphan_staged_tags_for_folders(const LocalLibrary& library,
                                                                         std::optional<std::int64_t> folder_id,
                                                                         const std::optional<std::string>& cutoff,
                                                                         std::string_view reason,
                                                                         const std::stop_token& stop = {});
Result<MaterializationSweepSummary> sweep_orphan_staged_tags_at_startup(const LocalLibrary& library,
                                                                        const std::stop_token& stop = {});
// Only rows staged before each folder's cut-off, so a later scan's rows are left to it.
Result<MaterializationSweepSummary> sweep_stale_orphan_staged_tags_after_scan(
    const LocalLibrary& library, const std::vector<std::pair<std::int64_t, std::string>>& folder_cutoffs);

// Whole batches, folder by folder, until the total reaches the budget (it may pass it by up to
// one batch). Does not wait for tag reading or a running scan.
Result<std::uint32_t> materialize_staged_incremental_for_folders(const LocalLibrary& library,
                                                                 const std::vector<std::int64_t>& folder_ids,
                                                                 std::uint32_t budget);
// The same for a scan whose tag reads still run, so that its albums appear as they are read.
// Into an empty catalogue, the batches begin the first fill (see `FirstFillCarry`): they take
// each folder's files in file id order, as far as those are read, and the sweep of the folder
// after the reads goes on as that first fill; then every row and id is what the sweep alone
// would have written.
Result<std::uint32_t> materialize_while_scanning(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
                                                 std::uint32_t budget);

}  // namespace corvane::local::scanner::tags
