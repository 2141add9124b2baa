#include "diagnostics/process_exit.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"

namespace corvane::process_exit {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::process_exit";

constexpr std::array<std::string_view, kExitReasonCount> kReasonTexts = {
    "user_close_main_window",
    "single_instance_stale_handoff",
    "updater_install_takeover",
    "updater_restart_macos",
    "boot_watchdog_relaunch",
    "webview_boot_failure",
    "webview2_browser_process_failed",
    "webview2_renderer_reload_exhausted",
    "daemon_restart_old_process",
    "daemon_restart_spawn_failed",
    "service_normal_shutdown",
    "instance_guard_terminated",
    "service_duplicate_instance_exit",
};

struct ExitIntent {
  ExitReason reason;
  std::string detail;
};

struct ExitRecord {
  std::optional<ExitIntent> last;
  std::map<std::string, std::uint32_t> counts;  // by reason text
};

// One per process, by what it records: exit paths write it before any runtime of the program
// exists (a duplicate service leaving) and after the last one is gone (the service's normal
// shutdown), so no object the program builds spans every writer. Never destroyed, as the
// last writers run while the process is already ending.
PoisonMutex<ExitRecord>& exit_record() {
  static auto* record = new PoisonMutex<ExitRecord>();
  return *record;
}

// The log path as text, invalid UTF-8 bytes replaced by U+FFFD.
std::string active_log_path_text() {
  const std::string raw = logging::active_connector_log_path().string();
  try {
    return nlohmann::json::parse(
               nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
  } catch (...) {
    return raw;
  }
}

}  // namespace

std::string_view reason_text(ExitReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kReasonTexts.size() ? kReasonTexts[index] : std::string_view("unknown");
}

void log_exit_honest(ExitReason reason, std::string_view detail) {
  const std::string_view text = reason_text(reason);
  const std::string line = fmt::format("[exit] reason={} detail={}", text, detail);
  CORVANE_LOG_ERROR(kTarget, "{}", line);
  {
    auto record = exit_record().lock();
    if (!record.was_poisoned()) {
      ++record->counts[std::string(text)];
      record->last = ExitIntent{reason, std::string(detail)};
    }
  }
  try {
    nlohmann::json payload = nlohmann::json::object();
    payload["detail"] = detail;
    payload["event"] = "process_exit";
    payload["reason"] = text;
    diagnostic_log::log("error", "system", line, payload);
  } catch (...) {
    // A detail that cannot become JSON costs the event, never the exit path.
  }
  // The logger writes every line straight through (its sink keeps no buffer), so this raw
  // copy is what still lands when the process is gone before anything else runs.
  logging::append_panic_line_sync(line);
}

std::optional<ExitDialogCopy> exit_dialog_copy(ExitReason reason, std::string_view detail) {
  switch (reason) {
    case ExitReason::UpdaterInstallTakeover:
      return ExitDialogCopy{
          "Corvane is updating",
          fmt::format("Corvane is restarting to complete an update (v{}).\n\n"
                      "The installer will relaunch Corvane when finished.",
                      detail)};
    case ExitReason::UpdaterRestartMacos:
      return ExitDialogCopy{"Corvane is updating",
                            fmt::format("Corvane is restarting into version {}.\n\n"
                                        "Your library and settings are unchanged.",
                                        detail)};
    case ExitReason::Webview2BrowserProcessFailed:
      return ExitDialogCopy{
          "Corvane interface component failed",
          fmt::format("Corvane's WebView2 browser process exited unexpectedly ({}).\n\n"
                      "Repair or reinstall the WebView2 runtime:\n{}\n\n"
                      "Diagnostic details: {}\n\n"
                      "From Help \u2192 Export Logs you can send logs to support.",
                      detail, kWebview2DownloadUrl, active_log_path_text())};
    case ExitReason::Webview2RendererReloadExhausted:
      return ExitDialogCopy{
          "Corvane interface failed repeatedly",
          fmt::format("Corvane's interface component failed repeatedly and could not recover "
                      "({}).\n\n"
                      "Repair WebView2 at:\n{}\n\n"
                      "Diagnostic details: {}\n\n"
                      "Quit Corvane, repair WebView2, then launch again.",
                      detail, kWebview2DownloadUrl, active_log_path_text())};
    default:
      return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> fleet_last_exit_intent() {
  auto record = exit_record().lock();
  if (record.was_poisoned() || !record->last) return std::nullopt;
  return std::make_pair(std::string(reason_text(record->last->reason)), record->last->detail);
}

std::map<std::string, std::uint32_t> fleet_exit_reason_counts() {
  auto record = exit_record().lock();
  if (record.was_poisoned()) return {};
  return record->counts;
}

}  // namespace corvane::process_exit
