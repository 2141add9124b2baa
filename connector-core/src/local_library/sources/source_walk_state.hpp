#pragma once
// The outcome of each source's last finished walk and its folder's modification time then,
// kept with the source in the sources file: a source walked fully (or found empty) whose
// folder has not changed since need not be walked again by the upkeep passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_library::source_walk_state {

// What the walk state needs of an engine scan run.
struct WalkRun {
  std::string status;  // "complete", "cancelled", "stalled", ...
  std::int64_t files_found = 0;
};

struct WalkOutcomeEntry {
  std::string source_id;
  std::string walked_root;
  WalkRun run;
};

// "indexed", "empty", "stalled" or nothing (nothing is recorded).
std::optional<std::string> walk_outcome_label(std::string_view status, std::int64_t files_found, bool stalled);

Status record_source_walk_outcome_inner(const std::string& source_id, const std::string& walked_root,
                                        std::int64_t files_found, std::string_view run_status, bool stalled);
Status record_scan_walk_outcomes(const std::vector<WalkOutcomeEntry>& entries);
Status clear_source_walk_state(const std::string& source_id);

std::optional<std::int64_t> folder_mtime_epoch_secs(std::string_view path);
bool source_completed_walk_mtime_matches(const sources::LibrarySource& source);
bool source_completed_walk_is_current(const sources::LibrarySource& source);
bool source_completed_empty_walk_is_current(const sources::LibrarySource& source);
bool source_completed_empty_walk_should_skip_rescan(const std::string& source_id);
std::vector<sources::LibrarySource> completed_empty_sources();
std::size_t completed_empty_source_count();

}  // namespace corvane::local_library::source_walk_state
