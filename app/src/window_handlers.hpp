#pragma once
// What closing a window means and what is cleaned up on the way out: stray windows are closed,
// the main window is hidden rather than closed (the application keeps playing and serving),
// and the process really ends only through the exit event.

#include <memory>
#include <optional>

#include "common/poison_mutex.hpp"
#include "platform/shell.hpp"
#include "tunnel_child_slot.hpp"

namespace corvane::app {

// The application handle, once the shell is built; the window handlers need it to exit.
using AppHandleCell = PoisonMutex<std::optional<platform::shell::AppHandle>>;

// Any event of a window not labelled "main": asks the shell to close it.
void close_stray_window(const platform::shell::Window& window, platform::shell::WindowEvent& event);

// The main window's close policy and its tunnel stop.
class MainWindowPolicy {
 public:
  MainWindowPolicy(std::shared_ptr<TunnelChildSlot> tunnel_child_slot,
                   std::shared_ptr<AppHandleCell> app);
  void operator()(const platform::shell::Window& window, platform::shell::WindowEvent& event) const;

 private:
  void on_close_requested(const platform::shell::Window& window,
                          platform::shell::WindowEvent& event) const;

  std::shared_ptr<TunnelChildSlot> tunnel_child_slot_;
  std::shared_ptr<AppHandleCell> app_;
};

// Whether CORVANE_IPC_VERIFY holds exactly "1": a verification harness run must not be voided
// by a window close.
bool ipc_verify_mode();

// Whether a boot relaunch is pending; it never is on this platform.
bool webview_relaunch_pending();

void handle_menu_event(const platform::shell::AppHandle& app,
                       const platform::shell::MenuEvent& event);

void handle_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent& event);

// How long the process may take to end after SIGTERM or SIGINT before SIGALRM ends it.
inline constexpr unsigned kExitSignalBoundSeconds = 10;

// SIGTERM and SIGINT end the application as a quit does: through the shell's exit, whose Exit
// run event stops the tunnel client and cleans up, bounded by kExitSignalBoundSeconds. A
// later signal changes nothing.
class ExitOnSignal {
 public:
  void operator()(const platform::shell::AppHandle& app, int signal);

 private:
  std::shared_ptr<bool> exiting_ = std::make_shared<bool>(false);
};

}  // namespace corvane::app
