#pragma once
// The web view's boot supervision in the running application: the first-paint watchdog and the
// boot-failure dispatch wired to the shell, the UI bundle channel and the page-load events.

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "boot/boot_state_machine.hpp"
#include "boot/webview_cache.hpp"
#include "boot/webview_boot_watchdog.hpp"
#include "platform/shell.hpp"

namespace corvane::ui_bundle {
class LaunchResolution;
}

namespace corvane::webview_js_boot_heal {
class JsBootHeal;
}

namespace corvane::boot_supervision {

// One app's web view boot supervision: the start of the process, which the watchdog's start
// deadline counts from, and once started the first-paint supervisor and the script boot heal.
// The app manages one from its setup on; safe from any thread.
class BootSupervision {
 public:
  explicit BootSupervision(std::chrono::steady_clock::time_point process_start);

  // Builds the supervisor and the heal once (false when already built or the app has no runtime).
  bool start(const platform::shell::AppHandle& app);
  // Nothing before start.
  std::shared_ptr<webview_boot_watchdog::BootSupervisor> supervisor() const;
  std::shared_ptr<webview_js_boot_heal::JsBootHeal> js_boot_heal() const;

 private:
  const std::chrono::steady_clock::time_point process_start_;
  mutable std::mutex mutex_;  // guards the two below
  std::shared_ptr<webview_boot_watchdog::BootSupervisor> supervisor_;
  std::shared_ptr<webview_js_boot_heal::JsBootHeal> js_boot_heal_;
};

// The process's arguments, from /proc/self/cmdline.
std::vector<std::string> process_args();

// The app's choice of UI bundle tree: managed at the start of setup, made on first use.
std::shared_ptr<ui_bundle::LaunchResolution> launch_resolution(const platform::shell::AppHandle& app);

// The app's one UI shell launcher, made on first use.
std::shared_ptr<webview_cache::UiShellLauncher> ui_shell_launcher(const platform::shell::AppHandle& app);

// Builds the app's supervisor, starts the launch fallback timer, the first watchdog and the
// script boot heal. Runs once, from the setup sequence; nothing without the app's BootSupervision.
void start_web_view_supervision(const platform::shell::AppHandle& app);

// The page reported its bundle identity: its scripts ran, so the script boot heal stands down.
void note_bundle_identity_reported(const platform::shell::AppHandle& app);

// Reports, once at setup, the retry argument and the web view runtime the boot runs on; the
// platform's own web view never yields a runtime failure.
void note_deferred_cloud_shell_boot_context(const platform::shell::AppHandle& app);

// The app's supervisor once started; nothing before.
std::shared_ptr<webview_boot_watchdog::BootSupervisor> running_supervisor(const platform::shell::AppHandle& app);

// Whether a page URL is the product's UI: the local UI bundle's pages or a page on one of the
// hosted shell origins (matched on the URL's origin, never on text elsewhere in the URL).
bool is_shell_page(std::string_view url);
// Whether a page load is one of the product's UI: a shell page's own, not the web view's error
// page shown under the shell's URL when the load failed.
bool is_shell_page_load(const platform::shell::PageLoadEvent& event);

// A page of the main window started or finished loading.
void note_main_page_load(const platform::shell::AppHandle& app, const platform::shell::PageLoadEvent& event);

// Evaluates the first-paint probe, numbered with the current navigation, in a shell page.
void inject_boot_paint_probe(const platform::shell::Window& window);

// A failure of the current boot reported by another part of the application.
void dispatch_boot_failure(const platform::shell::AppHandle& app, const boot_state_machine::BootFailReason& reason);

// Until the window's escape hatches exist, the boot-failure dialog is a plain message dialog
// naming the failure and the log.
void show_boot_failure_dialog(const platform::shell::AppHandle& app, const std::string& log_path,
                              const std::string& detail);

}  // namespace corvane::boot_supervision
