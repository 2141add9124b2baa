#include "boot/boot_supervision.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "state/app_support_dir.hpp"
#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/bundle_dir.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle_scheme.hpp"

namespace corvane::boot_supervision {
namespace {

constexpr std::string_view kBootSupervisionTarget = "corvane_connector::webview_boot_watchdog";
// Pages of the local UI bundle; the hosted shells join when the launch resolution names them.
constexpr std::string_view kLocalShellPrefix = "corvane-app://localhost/";

struct SupervisionSlot {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> process_start;
  std::shared_ptr<webview_boot_watchdog::BootSupervisor> supervisor;
};

SupervisionSlot& slot() {
  static SupervisionSlot the_slot;
  return the_slot;
}

bool is_shell_page(std::string_view url) { return url.starts_with(kLocalShellPrefix); }

std::vector<std::string> read_process_args() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

webview_boot_watchdog::BootSupervisionSeams seams_for(const platform::shell::AppHandle& app) {
  webview_boot_watchdog::BootSupervisionSeams seams;
  seams.awaiting_first_paint = [] { return ui_bundle_update::read_state(auth::app_support_dir()).awaiting_first_paint; };
  seams.bundle_valid_now = [] {
    const auto bundle_dir = app::ui_bundle_dir_from_environment();
    return bundle_dir && ui_bundle::bundle_is_valid(*bundle_dir);
  };
  seams.resolved_mode = [] { return std::string("local"); };
  seams.mark_first_paint_failed = [] { ui_bundle_update::mark_first_paint_failed(auth::app_support_dir()); };
  seams.rollback_swapped_bundle_now = [] {
    return ui_bundle_update::rollback_swapped_bundle_now(auth::app_support_dir());
  };
  // Which tree served the page is the launch resolution's to say; until it does, a paint
  // settles no swapped tree.
  seams.note_boot_paint_ok = [] {
    ui_bundle_update::note_boot_paint_ok(auth::app_support_dir(), ui_bundle_update::PaintedTree::Other);
  };
  seams.relaunch_ui_shell = [app](std::string_view reason) {
    (void)app.run_on_main_thread([app, reason = std::string(reason)] {
      const auto main_window = app.get_window(app::kMainWindowLabel);
      if (!main_window) return;
      const Status navigated = main_window->navigate(app::kEntryPageUrl);
      if (!navigated) {
        CORVANE_LOG_WARN(kBootSupervisionTarget, "[WebViewBoot] relaunch ({}) failed: {}", reason,
                         navigated.error().message);
      }
    });
  };
  seams.show_boot_failure_dialog = [app](const std::string& log_path, const std::string& detail) {
    show_boot_failure_dialog(app, log_path, detail);
  };
  seams.process_args = read_process_args;
  return seams;
}

}  // namespace

void note_process_start() {
  std::lock_guard lock(slot().lock);
  if (!slot().process_start) slot().process_start = std::chrono::steady_clock::now();
}

void start_web_view_supervision(const platform::shell::AppHandle& app) {
  std::shared_ptr<webview_boot_watchdog::BootSupervisor> supervisor;
  {
    std::lock_guard lock(slot().lock);
    if (slot().supervisor) return;
    const auto runtime = app.state<runtime::Runtime>();
    if (!runtime) return;
    supervisor = std::make_shared<webview_boot_watchdog::BootSupervisor>(
        runtime, webview_boot_watchdog::boot_deadlines_from_environment(), seams_for(app),
        slot().process_start.value_or(std::chrono::steady_clock::now()));
    slot().supervisor = supervisor;
  }
  supervisor->spawn_unix_boot_watchdog();
}

std::shared_ptr<webview_boot_watchdog::BootSupervisor> running_supervisor() {
  std::lock_guard lock(slot().lock);
  return slot().supervisor;
}

void note_main_page_load(const platform::shell::PageLoadEvent& event) {
  if (!is_shell_page(event.url)) return;
  const auto supervisor = running_supervisor();
  if (!supervisor) return;
  if (event.phase == platform::shell::PageLoadPhase::Started) {
    supervisor->note_page_load_started();
  } else {
    supervisor->note_shell_page_finished();
  }
}

void dispatch_boot_failure(const boot_state_machine::BootFailReason& reason) {
  if (const auto supervisor = running_supervisor()) supervisor->dispatch_boot_failure(reason);
}

void show_boot_failure_dialog(const platform::shell::AppHandle& app, const std::string& log_path,
                              const std::string& detail) {
  CORVANE_LOG_WARN(kBootSupervisionTarget,
                   "[WebViewBoot] boot-failure dialog shown as a message: escape hatches not available yet");
  (void)app.run_on_main_thread([app, log_path, detail] {
    platform::shell::MessageDialog dialog;
    dialog.title = "Corvane couldn't start its display";
    dialog.message = fmt::format("{}\n\nThe log is at {}", detail, log_path);
    dialog.kind = platform::shell::MessageKind::Error;
    app.show_message_dialog(std::move(dialog));
  });
}

}  // namespace corvane::boot_supervision
