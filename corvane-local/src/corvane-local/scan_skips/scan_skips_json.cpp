#include "corvane-local/scan_skips/scan_skips_json.hpp"

#include <nlohmann/json.hpp>

namespace corvane::local::scan_skips {
namespace {

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const ScanSkipSummary& summary) {
  return {{"unreadable", summary.unreadable},
          {"tag_error", summary.tag_error},
          {"timeout", summary.timeout},
          {"permission", summary.permission},
          {"other", summary.other}};
}

nlohmann::json to_json(const ScanSkipRow& row) {
  return {{"id", row.id},
          {"scan_run_id", or_null(row.scan_run_id)},
          {"file_path", row.file_path},
          {"reason_code", row.reason_code},
          {"reason_detail", or_null(row.reason_detail)},
          {"category", row.category},
          {"first_seen_at", row.first_seen_at},
          {"last_seen_at", row.last_seen_at}};
}

nlohmann::json to_json(const SourceAttentionSummary& summary) {
  nlohmann::json object = {{"folder_id", summary.folder_id},
                           {"label", or_null(summary.label)},
                           {"root_path", summary.root_path},
                           {"unresolved_skips", summary.unresolved_skips},
                           {"file_errors", summary.file_errors},
                           {"missing_files", summary.missing_files}};
  if (summary.last_verified_at) object["last_verified_at"] = *summary.last_verified_at;
  return object;
}

}  // namespace corvane::local::scan_skips
