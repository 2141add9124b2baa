#pragma once
// The scan records that cross the bridge with the web view: one source to scan, and the
// summary a scan answers with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::scanner {

struct ScanSource {
  std::string id;
  std::string path;
  std::optional<std::string> scan_path;
  bool operator==(const ScanSource&) const = default;
};

// An object {"id", "path", "scan_path"?} (other keys ignored) or an array [id, path, scan_path?];
// a missing field is named ("missing field `id`"), `id` before `path`.
Result<ScanSource> decode_scan_source(const nlohmann::json& value);
// An array of sources; the first bad element fails the whole list.
Result<std::vector<ScanSource>> decode_scan_sources(const nlohmann::json& value);

struct ScanSummary {
  std::uint32_t total_tracks = 0;
  std::uint32_t total_albums = 0;
  float duration_secs = 0;
  std::uint32_t walk_errors = 0;
  std::uint32_t metadata_failures = 0;
  std::uint32_t excluded_hidden = 0;
  std::uint32_t excluded_dirs = 0;
  std::uint32_t files_unchanged = 0;
  std::uint32_t files_new_or_changed = 0;
  bool incremental_enabled = false;
  std::vector<std::string> skipped_sources;
  bool orchestrator_degraded = false;
  std::optional<std::string> degraded_exit_reason;
  std::optional<std::string> walk_outcome;
  // Not part of the JSON form.
  std::map<std::string, std::vector<std::string>> seen_paths_by_source;
};

// The JSON text of a summary: keys in field order, the optional ones only when set.
std::string scan_summary_json(const ScanSummary& summary);

}  // namespace corvane::scanner
