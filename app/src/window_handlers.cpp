#include "window_handlers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "logging/logging.hpp"
#include "neighbour_hooks.hpp"
#include "diagnostics/process_exit.hpp"
#include "shell_config.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kWindowHandlersTarget = "corvane_connector::window";
constexpr std::string_view kUserCloseDetail = "user_close_hides_remote_engine_stays";

using platform::shell::Window;
using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;

}  // namespace

bool ipc_verify_mode() {
  const char* value = std::getenv("CORVANE_IPC_VERIFY");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool webview_relaunch_pending() { return false; }

void close_stray_window(const Window& window, WindowEvent&) {
  if (window.label() == kMainWindowLabel) return;
  CORVANE_LOG_WARN(kWindowHandlersTarget, "[WindowReuse] closing stray window label={}", window.label());
  (void)window.close();
}

MainWindowPolicy::MainWindowPolicy(std::shared_ptr<TunnelChildSlot> tunnel_child_slot,
                                   std::shared_ptr<AppHandleCell> app)
    : tunnel_child_slot_(std::move(tunnel_child_slot)), app_(std::move(app)) {}

void MainWindowPolicy::operator()(const Window& window, WindowEvent& event) const {
  if (window.label() != kMainWindowLabel) return;
  hooks::record_main_window_event(window, event);
  if (event.kind == WindowEventKind::FocusChanged) hooks::note_window_focus_changed(window, event.focused);
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      on_close_requested(window, event);
      break;
    case WindowEventKind::Destroyed:
      stop_tunnel_in_slot(*tunnel_child_slot_);
      break;
    default:
      break;
  }
}

void MainWindowPolicy::on_close_requested(const Window& window, WindowEvent& event) const {
  if (ipc_verify_mode()) {
    hooks::log_close_requested_context(window);
    CORVANE_LOG_WARN(kWindowHandlersTarget,
                     "[IPC-VERIFY] close blocked \u2014 CORVANE_IPC_VERIFY=1 (harness run must not "
                     "be voided by window close)");
    event.prevent_close();
    return;
  }

  hooks::log_close_requested_context(window);
  // Both are read before deciding, so the marker is consumed whichever branch follows.
  const bool forced_by_other_instance = hooks::consume_instance_guard_kill_marker();
  const bool relaunch_pending = webview_relaunch_pending();

  if (forced_by_other_instance) {
    CORVANE_LOG_ERROR(kWindowHandlersTarget, "[GUI] Main window close reason={} \u2014 not a user quit",
                      "instance_guard_terminated");
    std::optional<platform::shell::AppHandle> app;
    {
      auto cell = app_->lock();
      if (!cell.was_poisoned()) app = *cell;
    }
    if (app) hooks::write_boot_snapshot(*app, "main_window_close");
    hooks::remove_catalog_lock_files();
    stop_tunnel_in_slot(*tunnel_child_slot_);
    process_exit::log_exit_honest(process_exit::ExitReason::InstanceGuardTerminated,
                                  "instance_guard_stale_reclaim");
    if (app) app->exit(0);
    return;
  }

  if (relaunch_pending) {
    CORVANE_LOG_WARN(kWindowHandlersTarget, "[window-close] close_requested suppressed reason={} detail={}",
                     "webview_boot_failure", "close_requested_suppressed_relaunch_pending");
    process_exit::log_exit_honest(process_exit::ExitReason::WebviewBootFailure,
                                  "close_requested_suppressed_relaunch_pending");
    event.prevent_close();
    return;
  }

  CORVANE_LOG_INFO(kWindowHandlersTarget, "[window-close] hide UI remote detail={} \u2014 engine stays",
                   kUserCloseDetail);
  event.prevent_close();
  (void)window.hide();
  hooks::note_webview_detached(window, kUserCloseDetail);
}

void handle_menu_event(const platform::shell::AppHandle& app,
                       const platform::shell::MenuEvent& event) {
  if (hooks::dispatch_escape_hatch_menu_id(app, event.id)) return;
  hooks::handle_app_menu_event(app, event);
}

void handle_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent& event) {
  if (event.kind != platform::shell::RunEventKind::Exit) return;
  // No tunnel client outlives the application, whichever window closed first.
  if (auto tunnel_child_slot = app.state<TunnelChildSlot>()) stop_tunnel_in_slot(*tunnel_child_slot);
  hooks::end_start_up_waits_on_exit(app);
  hooks::stop_library_workers_on_exit(app);
  hooks::write_boot_snapshot(app, "app_exit");
  hooks::remove_catalog_lock_files();
  hooks::release_power_assertions_on_exit(app);
  // Joins the transport tasks while the state they hold is still whole.
  if (auto task_runtime = app.state<transport_tasks::TaskRuntime>()) task_runtime->shutdown();
}

void ExitOnSignal::operator()(const platform::shell::AppHandle& app, int signal) {
  if (std::exchange(*exiting_, true)) return;
  CORVANE_LOG_INFO(kWindowHandlersTarget, "[GUI] {} received \u2014 exiting", signal == SIGINT ? "SIGINT" : "SIGTERM");
  // An exit path that hangs must not keep the process, and its tunnel client, alive for good.
  ::alarm(kExitSignalBoundSeconds);
  app.exit(0);
}

}  // namespace corvane::app
