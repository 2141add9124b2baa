#pragma once
// Whether a library folder can have changed since its last complete scan, so that an unchanged
// folder is confirmed cheaply and a changed one walked whole or only in its changed subtrees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::freshness {

struct SourceFreshnessSnapshot {
  std::string root_modified_at;
  std::int64_t present_file_count = 0;
  std::string sample_digest;  // 64 lower-case hexadecimal digits
  std::string recorded_at;    // the folder's last-verified time
  bool operator==(const SourceFreshnessSnapshot&) const = default;
};

struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct FullWalk {
  bool operator==(const FullWalk&) const = default;
};
struct IncrementalWalk {
  std::vector<std::filesystem::path> subtree_roots;  // absolute, shallowest first
  bool operator==(const IncrementalWalk&) const = default;
};
using FreshnessDecision = std::variant<Unchanged, FullWalk, IncrementalWalk>;

// "unchanged", "full_walk" or "incremental_walk".
std::string_view decision_label(const FreshnessDecision& decision);

Result<FreshnessDecision> evaluate_freshness(const LocalLibrary& library, std::int64_t folder_id,
                                             const std::string& root);
Result<SourceFreshnessSnapshot> capture_source_freshness(const LocalLibrary& library,
                                                         std::int64_t folder_id,
                                                         const std::string& root);
Status store_source_freshness(const LocalLibrary& library, std::int64_t folder_id,
                              const SourceFreshnessSnapshot& snapshot);
// None when nothing is stored; a stored value that does not decode is an error.
Result<std::optional<SourceFreshnessSnapshot>> load_stored_freshness(const LocalLibrary& library,
                                                                    std::int64_t folder_id);
Result<std::optional<std::string>> last_verified_at(const LocalLibrary& library,
                                                    std::int64_t folder_id);
Status touch_source_last_verified(const LocalLibrary& library, std::int64_t folder_id);
Status commit_source_freshness_after_ingest(const LocalLibrary& library, std::int64_t folder_id,
                                            const std::string& root);
// An orchestrated scan run holds the folder's run-incomplete marker from the end of its walk
// until its materialisation and repairs are done; a folder that still holds one is walked
// again, whatever its digest says.
Status mark_scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id);
Status clear_scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id);
Result<bool> scan_run_incomplete(const LocalLibrary& library, std::int64_t folder_id);
Result<bool> scan_work_blocks_source_freshness(const LocalLibrary& library, std::int64_t folder_id);
Result<std::int64_t> count_unresolved_non_terminal_scan_skips(const LocalLibrary& library,
                                                              std::int64_t folder_id);
Result<std::int64_t> present_file_count(const LocalLibrary& library, std::int64_t folder_id);
// Digest of up to 32 present files' paths, sizes and times; sampled local files that are gone
// are set aside as missing.
Result<std::string> sample_digest_for_folder(const LocalLibrary& library, std::int64_t folder_id,
                                             const std::string& root);
Result<FreshnessDecision> classify_walk_scope(const LocalLibrary& library, std::int64_t folder_id,
                                              const std::string& root);
Result<std::optional<FreshnessDecision>> classify_non_root_subtree_change(
    const LocalLibrary& library, std::int64_t folder_id, const std::string& root);

// The snapshot's stored JSON, and back.
std::string encode_snapshot(const SourceFreshnessSnapshot& snapshot);
Result<SourceFreshnessSnapshot> decode_snapshot(std::string_view text);

}  // namespace corvane::local::scanner::freshness
