#pragma once
// The section bodies of the consolidated diagnostics export, each read from disk.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/diagnostics_export.hpp"

namespace corvane::diagnostics_export {

// "<h>h <m>m (<s>s since boot)" from /proc/uptime; "unknown" when it cannot be read.
std::string system_uptime_text();

std::string header_body(const ExportLiveSnapshot& snapshot, std::string_view export_time,
                        std::string_view machine_hash);

// Notes for the entries of `dir` the export leaves out: credentials, databases, crash dumps,
// thumbnails and the engine's folder.
void note_excluded_entries(const std::filesystem::path& dir, std::vector<std::string>& manifest);
bool is_excluded_entry(const std::string& name, bool is_directory);

std::string scan_state_summary_body(const scan_fleet_metrics::ScanFleetMetrics& last_scan);
std::string capability_summary_body(std::size_t access_list_entries);
// The small configuration files, whole; credential files only noted.
std::string config_body(const std::filesystem::path& support_dir, std::vector<std::string>& manifest);

}  // namespace corvane::diagnostics_export
