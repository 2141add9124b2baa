#include "fleet/diagnostics_export_sections.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "diagnostics/host_platform.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "service_control/build_info.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::diagnostics_export {
namespace stdfs = std::filesystem;

std::string system_uptime_text() {
  std::ifstream in("/proc/uptime");
  double seconds_since_boot = 0;
  if (!(in >> seconds_since_boot) || seconds_since_boot < 0) return "unknown";
  const auto seconds = static_cast<std::uint64_t>(seconds_since_boot);
  return fmt::format("{}h {}m ({}s since boot)", seconds / 3600, (seconds % 3600) / 60, seconds);
}

std::string header_body(const ExportLiveSnapshot& snapshot, std::string_view export_time,
                        std::string_view machine_hash) {
  const host_platform::HostPlatform host = host_platform::read_host_platform();
  std::string body;
  const auto line = [&body](std::string_view key, std::string_view value) {
    body += key;
    body += value;
    body += '\n';
  };
  line("export_time_utc: ", export_time);
  line("gui_version: ", snapshot.gui_version);
  line("service_daemon_version: ", snapshot.service_daemon_version);
  line("versions_match: ", snapshot.versions_match ? "true" : "false");
  line("heal_rung_used: ", std::to_string(snapshot.heal_rung_used));
  line("heal_outcome: ", snapshot.heal_outcome);
  line("os: ", host.os);
  line("arch: ", host.arch);
  line("machine_id_hash: ", machine_hash);
  line("system_uptime: ", system_uptime_text());
  line("build_timestamp: ", std::to_string(build_info::build_unix_time()));
  line("git_sha: ", build_info::git_sha());
  return body;
}

bool is_excluded_entry(const std::string& name, bool is_directory) {
  if (!utf8::is_valid_utf8(name)) return false;
  for (const std::string_view suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".dmp", ".minidump"}) {
    if (ascii::iends_with(name, suffix)) return true;
  }
  for (const std::string_view exact : {"thumbs", "auth.json", "auth_token", "cover_cache", "cloudflared"}) {
    if (name == exact) return true;
  }
  return is_directory && name == "local-core";
}

void note_excluded_entries(const stdfs::path& dir, std::vector<std::string>& manifest) {
  std::error_code error;
  stdfs::directory_iterator entries(dir, error);
  if (error) return;
  for (const stdfs::directory_entry& entry : entries) {
    const bool is_directory = entry.is_directory(error);
    if (error) continue;
    const std::string name = entry.path().filename().string();
    if (!is_excluded_entry(name, is_directory)) continue;
    std::uintmax_t size = 0;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0) size = static_cast<std::uintmax_t>(info.st_size);
    manifest.push_back(fmt::format("{} ({}, {} bytes) at {}: excluded", name, is_directory ? "directory" : "file",
                                   size, entry.path().string()));
  }
}

std::string scan_state_summary_body(const scan_fleet_metrics::ScanFleetMetrics& last_scan) {
  std::error_code error;
  const bool daemon_installed = stdfs::exists(auth::app_support_dir() / "daemon_installed", error);
  const nlohmann::json summary = {
      {"daemon_installed_flag", daemon_installed},
      {"daemon_status_source", "disk_only"},
      {"scan_fleet_metrics", scan_fleet_metrics::scan_fleet_metrics_json(last_scan)},
  };
  return summary.dump();
}

std::string capability_summary_body(std::size_t access_list_entries) {
  return fmt::format(
      "capabilities_file: default.json\nallow_permission_entries: {}\n"
      "note: full ACL schema ships in the app bundle; this summary lists entry count only.\n",
      access_list_entries);
}

std::string config_body(const stdfs::path& support_dir, std::vector<std::string>& manifest) {
  std::vector<std::string> parts;
  for (const std::string_view name : {"library_sources.json", "auto_update_enabled", "daemon_installed"}) {
    const stdfs::path path = support_dir / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      manifest.push_back(fmt::format("config {}: not present at {}", name, path.string()));
      continue;
    }
    // Nothing past the export's own cap could reach the report.
    const Result<std::string> content = corvane::fs::read_file(path, kExportTotalCapBytes);
    if (!content) {
      parts.push_back(fmt::format("--- {} ---\n(read failed: {})", name, content.error().message));
      continue;
    }
    parts.push_back(fmt::format("--- {} ---\n{}", name, *content));
  }
  // Credential files are named in the manifest only; their content is never opened.
  for (const std::string_view name : {"auth.json", "auth_token"}) {
    const stdfs::path path = support_dir / name;
    std::error_code error;
    if (stdfs::exists(path, error)) {
      manifest.push_back(fmt::format("config {}: excluded at {} (contains credentials)", name, path.string()));
    }
  }
  if (parts.empty()) return "(no sanitized config files found)";
  std::string body;
  for (std::size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) body += "\n\n";
    body += parts[at];
  }
  return body;
}

}  // namespace corvane::diagnostics_export
