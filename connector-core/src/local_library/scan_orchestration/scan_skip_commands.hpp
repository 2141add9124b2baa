#pragma once
// The web view's view of scan skips: a page of the unresolved skips with their summary, a
// retry of one skip or of all of them, and the progress of the running walk.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

inline constexpr std::uint32_t kScanSkipPageMax = 500;

// "limit" absent: 500; capped at 500; 0 raised to 1.
std::uint32_t effective_scan_skip_limit(std::optional<std::uint32_t> limit);
Result<nlohmann::json> local_library_list_scan_skips(local_core_adapter::LocalCoreHandle& core,
                                                     std::optional<std::uint32_t> limit,
                                                     std::optional<std::uint32_t> offset);
Result<nlohmann::json> local_library_retry_scan_skip(local_core_adapter::LocalCoreHandle& core, std::int64_t skip_id);
// The whole-library retry: relinks moved files, reopens every timed-out and tag-error skip and
// every missing file as a tag-read job, reads and materialises them at once; refused while a
// scan runs in either program.
Result<nlohmann::json> local_library_retry_all_scan_skips(local_core_adapter::LocalCoreHandle& core);
// Never fails; opens no catalogue connection.
nlohmann::ordered_json local_library_get_scan_walk_progress(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
