#pragma once
// The close of an album identity repair (the start-up re-key or the album de-duplication after a
// scan): merged albums' ids repointed, the catalogue version moved, the boot snapshot rewritten
// and every reader told which album ids changed. And the repair's progress in wall payloads.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local::scanner::dedupe {
struct AlbumDedupeRepairReport;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::album_identity_repair {

inline constexpr std::string_view kPostScanAlbumDedupe = "post_scan_album_dedupe";

// Never fails: every failure is logged and the finish goes on. The boot snapshot rewritten is
// the one `core` holds.
Status finish_album_identity_repair(local_core_adapter::LocalCoreHandle& core, std::string_view reason,
                                    const local::scanner::dedupe::AlbumDedupeRepairReport& report);

}  // namespace corvane::local_library::album_identity_repair

namespace corvane::local_library::album_identity_repair_progress {

struct Progress;

// While the repair `progress` tells of runs: its four progress fields, replacing any present value.
void apply_identity_repair_fields(const Progress& progress, nlohmann::json& payload);

}  // namespace corvane::local_library::album_identity_repair_progress
