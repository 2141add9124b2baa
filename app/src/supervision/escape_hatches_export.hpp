#pragma once
// Exporting the diagnostics zip to the user's Desktop (tray, Help menu, boot-failure dialog and
// the page's `export_logs_zip`): one export at a time, shown in the file manager when ready, with
// desktop notifications along the way.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace corvane::scan_fleet_metrics {
struct LastScanFleetMetrics;
}

namespace corvane::escape_hatches {

inline constexpr std::string_view kNotificationTitle = "Corvane Connector";
inline constexpr std::string_view kExportAlreadyRunning = "Export already in progress";

// A desktop notification titled "Corvane Connector"; nothing without a shell or a service.
void notify(const std::optional<platform::shell::AppHandle>& app, std::string_view body);
// "[EscapeHatch] event=<event>" to the log and as a "system" event of the diagnostic log.
void emit_beacon(std::string_view event, const nlohmann::json& data);

// "corvane-diag-<version>-<YYYYmmdd-HHMMSS>.zip" (local time).
std::string desktop_export_file_name();
// The Desktop folder, else the home folder; nothing when neither is known.
std::optional<std::filesystem::path> export_folder();

// The export on the calling thread, to `destination` or a new file in `export_folder()`;
// answers the zip's path. `last_scan` is the library's record of its last scan.
Result<std::string> export_logs_to_desktop_blocking(const std::optional<std::filesystem::path>& destination,
                                                    scan_fleet_metrics::LastScanFleetMetrics& last_scan);

// The app's Desktop exports (the tray, the menus and the page's command go through the one the
// app holds): one at a time, the only guard against two exports writing at once.
class DesktopExports {
 public:
  // A second caller while one runs gets the notice "Export already in progress" and an empty
  // path. Runs the export on its own thread and waits for it, so callers run this on the
  // blocking pool. On success the zip is shown in the file manager.
  Result<std::string> export_logs_to_desktop_async(const std::optional<platform::shell::AppHandle>& app,
                                                   scan_fleet_metrics::LastScanFleetMetrics& last_scan);
  // True while an export runs.
  bool in_progress() const { return in_progress_.load(); }

 private:
  std::atomic<bool> in_progress_{false};
};

}  // namespace corvane::escape_hatches
