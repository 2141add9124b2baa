#include "supervision/escape_hatches_export.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command_table.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "fleet/diagnostics_export.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "platform/file_manager.hpp"
#include "platform/user_dirs.hpp"
#include "service_control/build_info.hpp"

namespace corvane::escape_hatches {
namespace {

constexpr std::string_view kEscapeHatchTarget = "corvane_connector::escape_hatches";

// Clears the in-progress mark however the export ends.
class ExportInProgressMark {
 public:
  explicit ExportInProgressMark(std::atomic<bool>& in_progress) : in_progress_(in_progress) {}
  ExportInProgressMark(const ExportInProgressMark&) = delete;
  ExportInProgressMark& operator=(const ExportInProgressMark&) = delete;
  ~ExportInProgressMark() { in_progress_.store(false); }

 private:
  std::atomic<bool>& in_progress_;
};

// Runs the export on a thread of its own and waits for it.
Result<std::string> export_on_named_thread(scan_fleet_metrics::LastScanFleetMetrics& last_scan) {
  std::optional<Result<std::string>> outcome;
  try {
    std::thread worker([&outcome, &last_scan] {
      thread_name::set_current("corvane-export-logs");
      try {
        outcome.emplace(export_logs_to_desktop_blocking(std::nullopt, last_scan));
      } catch (...) {
        outcome.reset();
      }
    });
    worker.join();
  } catch (const std::system_error& error) {
    return fail(std::string("export thread spawn failed: ") + error.what());
  }
  if (!outcome) return fail("export thread panicked");
  return std::move(*outcome);
}

}  // namespace

void notify(const std::optional<platform::shell::AppHandle>& app, std::string_view body) {
  if (app) app->notify(kNotificationTitle, body);
}

void emit_beacon(std::string_view event, const nlohmann::json& data) {
  nlohmann::json payload = data.is_object() ? data : nlohmann::json::object();
  payload["event"] = event;
  const std::string message = "[EscapeHatch] event=" + std::string(event);
  CORVANE_LOG_INFO(kEscapeHatchTarget, "{} {}", message, data.dump());
  diagnostic_log::log("info", "system", message, payload);
}

std::string desktop_export_file_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("corvane-diag-{}-{:%Y%m%d-%H%M%S}.zip", build_info::version(), fmt::localtime(now));
}

std::optional<std::filesystem::path> export_folder() {
  if (auto desktop = platform::user_dirs::desktop_dir()) return desktop;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
  return std::nullopt;
}

Result<std::string> export_logs_to_desktop_blocking(const std::optional<std::filesystem::path>& destination,
                                                    scan_fleet_metrics::LastScanFleetMetrics& last_scan) {
  std::filesystem::path zip_path;
  if (destination) {
    zip_path = *destination;
  } else {
    const std::optional<std::filesystem::path> folder = export_folder();
    if (!folder) return fail("Cannot determine Desktop directory");
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return fail("create Desktop dir: " + error.message());
    zip_path = *folder / desktop_export_file_name();
  }
  CORVANE_LOG_INFO(kEscapeHatchTarget, "[EscapeHatch] export snapshot disk-only (zero service IPC, zero webview)");
  Result<diagnostics_export::BuiltExport> built =
      diagnostics_export::export_shell_owned_bundle(zip_path, {}, app::admitted_command_count(), last_scan);
  if (!built) return built.error();
  const std::string path_text = utf8::to_valid_utf8(zip_path.string());
  emit_beacon("escape_hatch_export_used", {{"bytes", built->text.size()},
                                           {"sections", built->sections.size()},
                                           {"filename", built->file_name},
                                           {"path", path_text}});
  CORVANE_LOG_INFO(kEscapeHatchTarget, "[EscapeHatch] exported consolidated log ({} bytes, {} sections) \u2192 {} inside {}",
                   built->text.size(), built->sections.size(), built->file_name, path_text);
  return path_text;
}

Result<std::string> DesktopExports::export_logs_to_desktop_async(const std::optional<platform::shell::AppHandle>& app,
                                                                scan_fleet_metrics::LastScanFleetMetrics& last_scan) {
  bool expected = false;
  if (!in_progress_.compare_exchange_strong(expected, true)) {
    notify(app, kExportAlreadyRunning);
    return std::string();
  }
  const ExportInProgressMark mark(in_progress_);
  notify(app, "Exporting Corvane logs\u2026");
  Result<std::string> exported = export_on_named_thread(last_scan);
  if (exported && !exported->empty()) {
    const std::filesystem::path zip_path(*exported);
    // Showing the file never fails the export.
    (void)platform::file_manager::reveal(zip_path);
    const std::string name = zip_path.filename().string();
    notify(app, "Corvane logs ready on Desktop: " + (utf8::is_valid_utf8(name) ? name : "corvane-diag.zip"));
  }
  return exported;
}

}  // namespace corvane::escape_hatches
