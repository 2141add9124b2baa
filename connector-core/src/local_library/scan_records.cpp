#include "local_library/scan_records.hpp"

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace corvane::scanner {
namespace {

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

}  // namespace

Result<ScanSource> decode_scan_source(const nlohmann::json& value) {
  ScanSource source;
  if (value.is_object()) {
    const auto id = value.find("id");
    if (id == value.end()) return Error("missing field `id`");
    const auto path = value.find("path");
    if (path == value.end()) return Error("missing field `path`");
    auto id_text = text_field(*id, "id");
    if (!id_text) return std::move(id_text).error();
    auto path_text = text_field(*path, "path");
    if (!path_text) return std::move(path_text).error();
    source.id = std::move(*id_text);
    source.path = std::move(*path_text);
    if (const auto scan_path = value.find("scan_path"); scan_path != value.end()) {
      auto optional = optional_text(*scan_path);
      if (!optional) return std::move(optional).error();
      source.scan_path = std::move(*optional);
    }
    return source;
  }
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      return Error(fmt::format("invalid length {}, expected struct ScanSource with 3 elements", value.size()));
    }
    auto id_text = text_field(value[0], "id");
    if (!id_text) return std::move(id_text).error();
    auto path_text = text_field(value[1], "path");
    if (!path_text) return std::move(path_text).error();
    source.id = std::move(*id_text);
    source.path = std::move(*path_text);
    if (value.size() == 3) {
      auto optional = optional_text(value[2]);
      if (!optional) return std::move(optional).error();
      source.scan_path = std::move(*optional);
    }
    return source;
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

std::string scan_summary_json(const ScanSummary& summary) {
  nlohmann::ordered_json out;
  out["total_tracks"] = summary.total_tracks;
  out["total_albums"] = summary.total_albums;
  if (std::isfinite(summary.duration_secs)) {
    out["duration_secs"] = summary.duration_secs;
  } else {
    out["duration_secs"] = nullptr;
  }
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
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::scanner
