#include "local_library/scan_orchestration/scan_records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace corvane::scan_orchestration {
namespace {

using ordered_json = nlohmann::ordered_json;

// A 32-bit float in its shortest decimal form (12.5, not 12.5000002); not finite gives null.
ordered_json float_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  return std::strtod(std::string(text, written.ptr).c_str(), nullptr);
}

template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

Result<std::string> text_field(const nlohmann::json& value, const char* name) {
  if (!value.is_string()) return Error(fmt::format("invalid type for field `{}`, expected a string", name));
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = text_field(value, "scan_path");
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

Result<ScanSource> from_parts(const nlohmann::json* id, const nlohmann::json* path, const nlohmann::json* scan_path) {
  if (id == nullptr) return Error("missing field `id`");
  if (path == nullptr) return Error("missing field `path`");
  ScanSource source;
  auto id_text = text_field(*id, "id");
  if (!id_text) return std::move(id_text).error();
  auto path_text = text_field(*path, "path");
  if (!path_text) return std::move(path_text).error();
  source.id = std::move(*id_text);
  source.path = std::move(*path_text);
  if (scan_path != nullptr) {
    auto scan = optional_text(*scan_path);
    if (!scan) return std::move(scan).error();
    source.scan_path = std::move(*scan);
  }
  return source;
}

}  // namespace

Result<ScanSource> decode_scan_source(const nlohmann::json& value) {
  if (value.is_object()) {
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto found = value.find(key);
      return found == value.end() ? nullptr : &*found;
    };
    return from_parts(member("id"), member("path"), member("scan_path"));
  }
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      return Error(fmt::format("invalid length {}, expected struct ScanSource with 3 elements", value.size()));
    }
    return from_parts(&value[0], &value[1], value.size() == 3 ? &value[2] : nullptr);
  }
  return Error("invalid type, expected struct ScanSource");
}

Result<std::vector<ScanSource>> decode_scan_sources(const nlohmann::json& value) {
  if (!value.is_array()) return Error("invalid type, expected a sequence");
  std::vector<ScanSource> sources;
  sources.reserve(value.size());
  for (const auto& element : value) {
    auto source = decode_scan_source(element);
    if (!source) return std::move(source).error();
    sources.push_back(std::move(*source));
  }
  return sources;
}

ordered_json to_json(const ScannedTrack& track) {
  ordered_json out = ordered_json::object();
  out["file_path"] = track.file_path;
  out["title"] = optional_value(track.title);
  out["artist"] = optional_value(track.artist);
  out["album"] = optional_value(track.album);
  out["album_artist"] = optional_value(track.album_artist);
  out["year"] = optional_value(track.year);
  out["genre"] = optional_value(track.genre);
  out["track_num"] = optional_value(track.track_num);
  out["disc_num"] = optional_value(track.disc_num);
  out["duration"] = optional_value(track.duration);
  out["sample_rate"] = optional_value(track.sample_rate);
  out["bit_depth"] = optional_value(track.bit_depth);
  out["channels"] = optional_value(track.channels);
  out["format"] = track.format;
  out["file_size"] = track.file_size;
  out["has_cover_art"] = track.has_cover_art;
  out["folder_cover_path"] = optional_value(track.folder_cover_path);
  if (track.embedded_cover_hash) out["embedded_cover_hash"] = *track.embedded_cover_hash;
  if (track.folder_cover_hash) out["folder_cover_hash"] = *track.folder_cover_hash;
  if (track.source_root) out["source_root"] = *track.source_root;
  return out;
}

ordered_json to_json(const ScanProgress& progress) {
  ordered_json out = ordered_json::object();
  out["files_found"] = progress.files_found;
  out["files_processed"] = progress.files_processed;
  out["albums_identified"] = progress.albums_identified;
  out["current_file"] = progress.current_file;
  out["percent"] = float_value(progress.percent);
  out["eta_seconds"] = float_value(progress.eta_seconds);
  out["phase"] = progress.phase;
  return out;
}

namespace {

std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json summary_to_json(const ScanSummary& summary) {
  ordered_json out = ordered_json::object();
  out["total_tracks"] = summary.total_tracks;
  out["total_albums"] = summary.total_albums;
  out["duration_secs"] = float_value(summary.duration_secs);
  out["walk_errors"] = summary.walk_errors;
  out["metadata_failures"] = summary.metadata_failures;
  out["excluded_hidden"] = summary.excluded_hidden;
  out["excluded_dirs"] = summary.excluded_dirs;
  out["files_unchanged"] = summary.files_unchanged;
  out["files_new_or_changed"] = summary.files_new_or_changed;
  out["incremental_enabled"] = summary.incremental_enabled;
  out["skipped_sources"] = summary.skipped_sources;
  if (summary.orchestrator_degraded) out["orchestrator_degraded"] = true;
  if (summary.degraded_exit_reason) out["degraded_exit_reason"] = *summary.degraded_exit_reason;
  if (summary.walk_outcome) out["walk_outcome"] = *summary.walk_outcome;
  return out;
}

}  // namespace

ordered_json to_json(const std::vector<ScannedTrack>& batch) {
  ordered_json out = ordered_json::array();
  for (const auto& track : batch) out.push_back(to_json(track));
  return out;
}

std::string to_json_text(const ScannedTrack& track) { return compact(to_json(track)); }
std::string to_json_text(const ScanProgress& progress) { return compact(to_json(progress)); }
std::string scan_summary_json(const ScanSummary& summary) { return compact(summary_to_json(summary)); }
std::string to_json_text(const std::vector<ScannedTrack>& batch) { return compact(to_json(batch)); }

}  // namespace corvane::scan_orchestration
