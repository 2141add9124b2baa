#pragma once
// Why a process ended, when the program itself decided it: every path that ends a process or
// hands over to another one records a reason from a fixed list and a free detail, in both
// logs, before it acts. The last intent and the per-reason counts feed the fleet meta line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::process_exit {

enum class ExitReason : std::uint8_t {
  UserCloseMainWindow = 0,
  SingleInstanceStaleHandoff = 1,
  UpdaterInstallTakeover = 2,
  UpdaterRestartMacos = 3,
  BootWatchdogRelaunch = 4,
  WebviewBootFailure = 5,
  Webview2BrowserProcessFailed = 6,
  Webview2RendererReloadExhausted = 7,
  DaemonRestartOldProcess = 8,
  DaemonRestartSpawnFailed = 9,
  ServiceNormalShutdown = 10,
  InstanceGuardTerminated = 11,
  ServiceDuplicateInstanceExit = 12,
};

inline constexpr std::size_t kExitReasonCount = 13;

// The fixed text of a reason ("user_close_main_window", ...), used in logs and as count key.
std::string_view reason_text(ExitReason reason);

// Writes "[exit] reason=<text> detail=<detail>" to the text log (formatted, then once more raw
// so it survives an immediate end), a "process_exit" diagnostic event, and the exit records.
// Does not end the process; never fails towards the caller.
void log_exit_honest(ExitReason reason, std::string_view detail);

struct ExitDialogCopy {
  std::string title;
  std::string body;
};

// The address of the WebView2 runtime's download page named by the two WebView2 dialogs.
inline constexpr std::string_view kWebview2DownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// Title and body of the dialog that explains an exit; only four reasons have one.
std::optional<ExitDialogCopy> exit_dialog_copy(ExitReason reason, std::string_view detail);

// (reason text, detail) of the last recorded intent; nothing when none or poisoned.
std::optional<std::pair<std::string, std::string>> fleet_last_exit_intent();

// Intents recorded in this process by reason text; empty when the record is poisoned.
std::map<std::string, std::uint32_t> fleet_exit_reason_counts();

}  // namespace corvane::process_exit
