#pragma once
// The web view's boot supervision in the running application: the first-paint watchdog and the
// boot-failure dispatch wired to the shell, the UI bundle channel and the page-load events.

#include <memory>
#include <string_view>

#include "boot/boot_state_machine.hpp"
#include "boot/webview_cache.hpp"
#include "boot/webview_boot_watchdog.hpp"
#include "platform/shell.hpp"

namespace corvane::boot_supervision {

// The start of the process, for the watchdog's start deadline; the first call sets it.
void note_process_start();

// The process's arguments, from /proc/self/cmdline.
std::vector<std::string> process_args();

// The one UI shell launcher of the process.
webview_cache::UiShellLauncher& ui_shell_launcher();

// Builds the supervisor, starts the launch fallback timer, the first watchdog and the script
// boot heal. Runs once, from the setup sequence.
void start_web_view_supervision(const platform::shell::AppHandle& app);

// The page reported its bundle identity: its scripts ran, so the script boot heal stands down.
void note_bundle_identity_reported();

// Reports, once at setup, the retry argument and the web view runtime the boot runs on; the
// platform's own web view never yields a runtime failure.
void note_deferred_cloud_shell_boot_context();

// The supervisor once started; nothing before.
std::shared_ptr<webview_boot_watchdog::BootSupervisor> running_supervisor();

// Whether a page URL is the product's UI: the local UI bundle's pages or a page on one of the
// hosted shell origins (matched on the URL's origin, never on text elsewhere in the URL).
bool is_shell_page(std::string_view url);

// A page of the main window started or finished loading.
void note_main_page_load(const platform::shell::PageLoadEvent& event);

// Evaluates the first-paint probe, numbered with the current navigation, in a shell page.
void inject_boot_paint_probe(const platform::shell::Window& window);

// A failure of the current boot reported by another part of the application.
void dispatch_boot_failure(const boot_state_machine::BootFailReason& reason);

// Until the window's escape hatches exist, the boot-failure dialog is a plain message dialog
// naming the failure and the log.
void show_boot_failure_dialog(const platform::shell::AppHandle& app, const std::string& log_path,
                              const std::string& detail);

}  // namespace corvane::boot_supervision
