#include "fleet/diagnostics_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/random.hpp"
#include "common/utf8.hpp"
#include "diagnostics/diagnostics_export_tails.hpp"
#include "diagnostics/fleet_machine_hash.hpp"
#include "fleet/diagnostics_export_sections.hpp"
#include "lib/zip/zip.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "logging/log_sanitizer.hpp"
#include "service_control/build_info.hpp"
#include "state/app_support_dir.hpp"
#include "state/machine_id.hpp"

namespace corvane::diagnostics_export {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kHealthDiskOnly =
    R"({"export_mode":"disk_only","webview":"not_consulted","daemon_ipc":"not_consulted"})";

bool path_exists(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(path, error);
}

std::uintmax_t size_or_zero(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

std::optional<stdfs::path> choose_connector_log(const ExportPaths& paths, std::vector<std::string>& manifest) {
  if (paths.connector_log) return paths.connector_log;
  const stdfs::path active = logging::active_connector_log_path();
  if (path_exists(active)) return active;
  const stdfs::path primary = logging::primary_log_path();
  if (path_exists(primary)) return primary;
  manifest.push_back("connector log: no active log at " + active.string() + " or " + primary.string());
  return std::nullopt;
}

void note_other_connector_logs(const stdfs::path& log_dir, std::vector<std::string>& manifest) {
  if (!path_exists(log_dir)) return;
  const stdfs::path active = logging::active_connector_log_path();
  for (const stdfs::path& file : logging::list_connector_log_files(log_dir)) {
    if (file == active || !path_exists(file)) continue;
    const std::string name = file.filename().string();
    manifest.push_back(fmt::format("connector log {} ({} bytes): excluded — tail cap applies to active log only",
                                   utf8::is_valid_utf8(name) && !name.empty() ? name : "?", size_or_zero(file)));
  }
}

LogTail service_lines_of(const LogTail& connector_tail) {
  if (connector_tail.error) return connector_tail;
  LogTail lines;
  lines.file_bytes = connector_tail.file_bytes;
  lines.truncated = connector_tail.truncated;
  // At most the whole tail; reserved rather than grown so no chain of copies is left behind.
  lines.text.reserve(connector_tail.text.size());
  std::string_view rest = connector_tail.text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    if (line.find("[service:") != std::string_view::npos) {
      if (!lines.text.empty()) lines.text += '\n';
      lines.text += line;
    }
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  lines.included_bytes = lines.text.size();
  if (lines.text.empty()) lines.text = "(no lines matching [service: in log file)";
  return lines;
}

LogTail no_connector_log() {
  LogTail tail;
  tail.text = "(no connector log file)";
  return tail;
}

// The length of the longest prefix of `text` within `budget` that ends on a character boundary.
std::size_t character_boundary_at_most(std::string_view text, std::size_t budget) {
  std::size_t end = std::min(budget, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// A name beside the archive that no other export of this process or another one uses: the
// process id tells processes apart, a random part the exports of one process.
stdfs::path temporary_zip_path(const stdfs::path& zip_path) {
  return zip_path.parent_path() / fmt::format(".{}.partial-{}-{}", zip_path.filename().string(), ::getpid(),
                                              random::uuid_v4_text().substr(0, 8));
}

}  // namespace

ExportLiveSnapshot disk_only_snapshot() {
  ExportLiveSnapshot snapshot;
  snapshot.gui_version = std::string(build_info::version());
  snapshot.service_daemon_version = "disk-only";
  snapshot.heal_outcome = "disk_only";
  snapshot.health_json = std::string(kHealthDiskOnly);
  return snapshot;
}

void assemble_within_cap(std::vector<NamedSection> sections, std::size_t cap, BuiltExport& built) {
  // The report is the largest text of the export: each section is sanitised straight into it
  // and its source freed at once, so no section is held twice.
  std::size_t expected = 0;
  for (const NamedSection& section : sections) expected += format_section(section.name, "").size() + section.body.size();
  built.text.reserve(built.text.size() + std::min(expected + expected / 16, cap + cap / 16));
  std::size_t budget = cap;
  for (NamedSection& section : sections) {
    const std::size_t section_start = built.text.size();
    built.text += "=== BEGIN " + section.name + " ===\n";
    const std::size_t body_start = built.text.size();
    log_sanitizer::append_sanitized_diagnostics_export_text(built.text, section.body);
    std::string().swap(section.body);
    const std::size_t body_size = built.text.size() - body_start;
    const std::size_t framed_size = format_section(section.name, "").size() + body_size;
    built.text += "\n=== END " + section.name + " ===\n\n";
    if (framed_size <= budget) {
      built.sections.emplace_back(section.name, framed_size);
      budget -= framed_size;
      continue;
    }
    const std::string detail = fmt::format("TRUNCATED: export total cap {} bytes", cap);
    built.text.replace(section_start, body_start - section_start,
                       "=== BEGIN " + section.name + " (" + detail + ") ===\n");
    const std::string_view cut = std::string_view(built.text).substr(section_start);
    const std::size_t cut_size = cut.size();
    const std::size_t written = character_boundary_at_most(cut, budget);
    built.text.resize(section_start + written);
    built.sections.emplace_back(section.name, written);
    built.manifest.push_back(fmt::format("section {}: truncated at export total cap ({} of {} bytes written)",
                                         section.name, written, cut_size));
    return;
  }
}

BuiltExport build_consolidated_export_with_paths(const ExportLiveSnapshot& snapshot, const ExportPaths& paths) {
  BuiltExport built;
  const stdfs::path support_dir = paths.support_dir.value_or(auth::app_support_dir());
  const stdfs::path log_dir = paths.log_dir.value_or(logging::log_dir());
  const std::string machine_hash = fleet_diagnostics::hash_machine_id(tunnel::get_machine_id());

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string export_time = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%SZ}", fmt::gmtime(now));
  built.file_name = "corvane-diagnostics-" + machine_hash + "-" + stamp + ".log";

  std::vector<std::string>& manifest = built.manifest;
  note_excluded_entries(support_dir, manifest);
  note_excluded_entries(log_dir, manifest);

  const stdfs::path diagnostic_path = diagnostic_log::log_path();
  std::string diagnostic_body = format_tail_section(tail_text_file(diagnostic_path));
  if (const stdfs::path older = diagnostic_log::rotated_path(diagnostic_path); path_exists(older)) {
    manifest.push_back(fmt::format("curated log {} ({} bytes): excluded — tail cap applies to current file only",
                                   older.string(), size_or_zero(older)));
  }

  std::string gui_body = format_tail_section(no_connector_log());
  std::string service_body = gui_body;
  if (const std::optional<stdfs::path> connector_log = choose_connector_log(paths, manifest)) {
    service_body = format_tail_section(service_lines_of(tail_text_file(*connector_log)));
    note_other_connector_logs(log_dir, manifest);
    gui_body = format_tail_section(tail_tagged_lines(*connector_log, "[gui:"));
  }

  std::string header = header_body(snapshot, export_time, machine_hash);
  std::string manifest_body;
  for (std::size_t at = 0; at < manifest.size(); ++at) {
    if (at > 0) manifest_body += '\n';
    manifest_body += manifest[at];
  }
  // Notes gathered from here on reach only `manifest`, not the MANIFEST section.
  std::string config = config_body(support_dir, manifest);
  const bool has_renderers = snapshot.renderer_list.find_first_not_of(" \t\n\v\f\r") != std::string::npos;

  std::vector<NamedSection> sections;
  sections.push_back({"HEADER", std::move(header)});
  sections.push_back({"MANIFEST", std::move(manifest_body)});
  sections.push_back({"CURATED DIAGNOSTIC JSONL TAIL", std::move(diagnostic_body)});
  sections.push_back({"GUI LOG TAIL", std::move(gui_body)});
  sections.push_back({"SERVICE LOG TAIL", std::move(service_body)});
  sections.push_back({"HEALTH SNAPSHOT", snapshot.health_json});
  sections.push_back({"SCAN STATE SUMMARY", scan_state_summary_body(snapshot.last_scan)});
  sections.push_back({"RENDERER DEVICE LIST",
                      has_renderers ? snapshot.renderer_list : std::string("(no renderer snapshot available)")});
  sections.push_back({"CAPABILITY ACL SUMMARY", capability_summary_body(snapshot.access_list_entries)});
  sections.push_back({"CONFIG SANITIZED", std::move(config)});
  assemble_within_cap(std::move(sections), kExportTotalCapBytes, built);
  return built;
}

Status write_export_zip(const stdfs::path& zip_path, const BuiltExport& built) {
  const stdfs::path temporary = temporary_zip_path(zip_path);
  const Status written = zip::write_single_entry_archive(
      temporary, zip::EntryToWrite{built.file_name, built.text, 6, 0100644, zip::earliest_zip_time()});
  std::error_code ignored;
  if (!written) {
    stdfs::remove(temporary, ignored);
    return written;
  }
  // The report holds log lines: readable by this user only, like the logs themselves.
  if (::chmod(temporary.c_str(), 0600) != 0 || ::rename(temporary.c_str(), zip_path.c_str()) != 0) {
    const int error = errno;
    stdfs::remove(temporary, ignored);
    return fail("zip finish: " + std::string(std::strerror(error)));
  }
  return {};
}

Result<BuiltExport> export_shell_owned_bundle(const stdfs::path& zip_path, const ExportPaths& paths,
                                              std::size_t access_list_entries,
                                              scan_fleet_metrics::LastScanFleetMetrics& last_scan) {
  ExportLiveSnapshot snapshot = disk_only_snapshot();
  snapshot.access_list_entries = access_list_entries;
  snapshot.last_scan = scan_fleet_metrics::last_scan_fleet_metrics(last_scan);
  BuiltExport built = build_consolidated_export_with_paths(snapshot, paths);
  if (const stdfs::path parent = zip_path.parent_path(); !parent.empty()) {
    std::error_code error;
    stdfs::create_directories(parent, error);
    if (error) return fail("create export dir: " + error.message());
  }
  if (Status written = write_export_zip(zip_path, built); !written) return written.error();
  return built;
}

}  // namespace corvane::diagnostics_export
