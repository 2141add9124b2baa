#include "local_library/sources/source_reachability.hpp"

#include <nlohmann/json.hpp>

#include "local_library/sources/library_path_util.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::source_health::source_reachability {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::source_health";

std::uint64_t whole_seconds_since(Clock::time_point since, Clock::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Whole components: /media/me/Music holds /media/me/Music/a.flac, not /media/me/Music2/a.flac.
bool path_has_prefix(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

}  // namespace

nlohmann::json health_status_json(const SourceHealth& record, Clock::time_point now) {
  nlohmann::json out = nlohmann::json::object();
  if (record.online) {
    out["legacy_status"] = "online";
    out["reachability"] = "online";
    out["status"] = "online";
    return out;
  }
  const std::string reach(reachability_text(record.reachability));
  out["legacy_status"] = record.reachability == ReachabilityStatus::Online ? "online" : "offline";
  out["reachability"] = reach;
  out["reason"] = nlohmann::json::parse(reason_json_text(record.reason));
  out["since_seconds"] = whole_seconds_since(record.since, now);
  out["status"] = reach;
  return out;
}

Status check_file_source_health(std::string_view file_path, const std::vector<MonitoredSource>& sources,
                                const HealthMap& map, Clock::time_point now) {
  const MonitoredSource* holder = nullptr;
  for (const MonitoredSource& source : sources) {
    if (path_has_prefix(file_path, source.path)) {
      holder = &source;
      break;
    }
  }
  if (holder == nullptr) return {};
  const auto found = map.records.find(holder->id);
  if (found == map.records.end() || found->second.online) return {};
  const SourceHealth& record = found->second;
  nlohmann::json error = nlohmann::json::object();
  error["kind"] = record.reachability == ReachabilityStatus::AuthFailed ? "source_auth_failed" : "source_offline";
  error["reachability"] = std::string(reachability_text(record.reachability));
  error["reason"] = std::string(reason_name(record.reason));
  error["since_seconds"] = whole_seconds_since(record.since, now);
  error["source_id"] = holder->id;
  error["source_name"] = holder->label;
  return fail(error.dump());
}

void emit_source_reachability_beacon(std::string_view event_name, const MonitoredSource& source,
                                     ReachabilityStatus reachability, const std::optional<OfflineReason>& reason,
                                     diagnostic_log::DiagnosticLog* diagnostics) {
  nlohmann::json data = nlohmann::json::object();
  data["event"] = std::string(event_name);
  data["path"] = library_path_util::display_library_path(source.path);
  data["reachability"] = std::string(reachability_text(reachability));
  data["reason"] = reason ? nlohmann::json(reason_debug_text(*reason)) : nlohmann::json(nullptr);
  data["smb_server"] = source.smb_server ? nlohmann::json(*source.smb_server) : nlohmann::json(nullptr);
  data["smb_share"] = source.smb_share ? nlohmann::json(*source.smb_share) : nlohmann::json(nullptr);
  data["source_id"] = source.id;
  data["source_name"] = source.label;
  diagnostic_log::DiagnosticLog& log = diagnostics != nullptr ? *diagnostics : diagnostic_log::process_log();
  log.log("info", "library", event_name, data);
}

void persist_source_status_for_reachability(const std::string& source_id, ReachabilityStatus reachability) {
  const std::string status(persisted_status_text(reachability));
  Status written = sources::update_sources_json(
      "persist_source_status", sources::SourcesWriteIntent::Normal,
      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        for (sources::LibrarySource& source : list) {
          if (source.id != source_id || source.status == status) continue;
          source.status = status;
          return true;
        }
        return false;
      });
  if (!written) {
    CORVANE_LOG_WARN(kTarget, "[SourceHealth] failed to persist status for {}: {}", source_id, written.error().message);
  }
}

}  // namespace corvane::source_health::source_reachability
