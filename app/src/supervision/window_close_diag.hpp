#pragma once
// The main window's last events, so that a close request is logged with what led up to it.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace corvane::window_close_diag {

inline constexpr std::size_t kRecentEventCapacity = 12;

// The last `kRecentEventCapacity` texts, oldest first.
class RecentEvents {
 public:
  void add(std::string text);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
};

// The main window's history of `app`, held in its managed state.
RecentEvents& recent_main_window_events(const platform::shell::AppHandle& app);

// Whether the app's main window existed, and whether it was destroyed; both only ever turn true.
struct MainWindowFacts {
  std::atomic<bool> ever_seen{false};
  std::atomic<bool> destroyed{false};
};
// Those of `app`, held in its managed state.
MainWindowFacts& main_window_facts(const platform::shell::AppHandle& app);

// "CloseRequested", "Destroyed", "Resized(WxH)", "Moved(X,Y)", "Focused(true|false)".
std::string event_text(const platform::shell::WindowEvent& event);

// Adds the event to `history`; a destroyed main window is also noted in `facts`.
void record_main_window_event(RecentEvents& history, MainWindowFacts& facts, const platform::shell::WindowEvent& event);

// "[window-close] close_requested label=… focus=… visible=… minimized=… maximized=…
// recent_events=[\"…\", …]"
std::string close_requested_line(const std::string& label, const platform::shell::WindowState& state,
                                 const std::vector<std::string>& recent);
// Logs the line with the history of the window's app (none once the app is gone).
void log_close_requested_context(const platform::shell::Window& window);

}  // namespace corvane::window_close_diag
