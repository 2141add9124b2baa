#pragma once
// The scan records that cross the bridge with the web view: one source to scan, one track found
// by the streaming folder scanner, its progress record, and the summary a scan answers with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::scan_orchestration {

struct ScanSource {
  std::string id;
  std::string path;
  std::optional<std::string> scan_path;

  bool operator==(const ScanSource&) const = default;
};

struct ScannedTrack {
  std::string file_path;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::int32_t> year;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> track_num;
  std::optional<std::uint32_t> disc_num;
  std::optional<std::uint32_t> duration;  // whole seconds
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::uint16_t> channels;
  std::string format;
  std::uint64_t file_size = 0;
  bool has_cover_art = false;
  std::optional<std::string> folder_cover_path;
  std::optional<std::string> embedded_cover_hash;
  std::optional<std::string> folder_cover_hash;
  std::optional<std::string> source_root;

  bool operator==(const ScannedTrack&) const = default;
};

struct ScanProgress {
  std::uint32_t files_found = 0;
  std::uint32_t files_processed = 0;
  std::uint32_t albums_identified = 0;
  std::string current_file;
  float percent = 0;
  float eta_seconds = 0;
  std::string phase;
};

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
  // Per source id, the index keys of the audio files the scan saw; never serialised.
  std::map<std::string, std::vector<std::string>> seen_paths_by_source;
};

// An object {"id", "path", "scan_path"?} (other keys ignored) or an array [id, path, scan_path?];
// a missing field is named ("missing field `id`"), `id` before `path`.
Result<ScanSource> decode_scan_source(const nlohmann::json& value);
// An array of sources; the first bad element fails the whole list.
Result<std::vector<ScanSource>> decode_scan_sources(const nlohmann::json& value);

// The JSON forms, keys in the records' order: a track's keys 18 to 20 and a summary's 12 to 14
// only when set; a 32-bit float in its shortest form, null when not finite.
nlohmann::ordered_json to_json(const ScannedTrack& track);
nlohmann::ordered_json to_json(const ScanProgress& progress);
nlohmann::ordered_json to_json(const std::vector<ScannedTrack>& batch);

// The compact JSON texts: a track, a progress record, a batch ("scan-batch"), a summary.
std::string to_json_text(const ScannedTrack& track);
std::string to_json_text(const ScanProgress& progress);
std::string to_json_text(const std::vector<ScannedTrack>& batch);
std::string scan_summary_json(const ScanSummary& summary);

}  // namespace corvane::scan_orchestration
