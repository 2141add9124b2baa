#pragma once
// The consolidated diagnostics export: one sanitised report of this machine's diagnostics made
// from disk alone (neither the background service nor the web view is asked anything), in a
// fixed order of named sections, capped at 20 MiB and written as the one entry of a zip file.
// Files that hold credentials, databases and crash dumps are never read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"

namespace corvane::diagnostics_export {

inline constexpr std::size_t kExportTotalCapBytes = 20'971'520;

struct ExportPaths {
  std::optional<std::filesystem::path> support_dir;    // default `auth::app_support_dir()`
  std::optional<std::filesystem::path> log_dir;        // default `logging::log_dir()`
  std::optional<std::filesystem::path> connector_log;  // default: the active log, else the primary one
};

struct ExportLiveSnapshot {
  std::string gui_version;
  std::string service_daemon_version;
  std::string heal_outcome;
  std::string renderer_list;
  std::string health_json;
  bool versions_match = false;
  std::uint8_t heal_rung_used = 0;
  // Entries of the command access list the shell admits, for the capability summary.
  std::size_t access_list_entries = 0;
  // The library's last scan, for the scan state summary.
  scan_fleet_metrics::ScanFleetMetrics last_scan;
};

struct BuiltExport {
  std::string text;
  std::string file_name;
  std::vector<std::pair<std::string, std::size_t>> sections;
  std::vector<std::string> manifest;
};

struct NamedSection {
  std::string name;
  std::string body;
};

ExportLiveSnapshot disk_only_snapshot();

BuiltExport build_consolidated_export_with_paths(const ExportLiveSnapshot& snapshot, const ExportPaths& paths);

// Sanitises and frames each section in order into `built` while they fit in `cap` bytes; the
// first that does not fit is cut at the cap (on a character boundary), noted in the manifest,
// and ends the text.
void assemble_within_cap(std::vector<NamedSection> sections, std::size_t cap, BuiltExport& built);

// Writes the export as the zip's only entry (Deflate level 6, mode 0644, 1980-01-01). The
// archive is written under a temporary name beside `zip_path` and renamed into place, so a
// failed write leaves no file at `zip_path`.
Status write_export_zip(const std::filesystem::path& zip_path, const BuiltExport& built);

// Builds the disk-only export, with the last scan of the library's record `last_scan`, and
// writes it to `zip_path`, creating its folder.
Result<BuiltExport> export_shell_owned_bundle(const std::filesystem::path& zip_path, const ExportPaths& paths,
                                              std::size_t access_list_entries,
                                              scan_fleet_metrics::LastScanFleetMetrics& last_scan);

}  // namespace corvane::diagnostics_export
