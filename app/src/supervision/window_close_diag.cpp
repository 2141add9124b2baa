#include "supervision/window_close_diag.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "supervision/second_launch.hpp"

namespace corvane::window_close_diag {
namespace {

constexpr std::string_view kCloseDiagTarget = "corvane_connector::window_close_diag";

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void RecentEvents::add(std::string text) {
  const std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
  while (texts_.size() > kRecentEventCapacity) texts_.pop_front();
}

std::vector<std::string> RecentEvents::snapshot() const {
  const std::lock_guard lock(mutex_);
  return {texts_.begin(), texts_.end()};
}

RecentEvents& recent_main_window_events(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<RecentEvents>());
  return *app.state<RecentEvents>();
}

MainWindowFacts& main_window_facts(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<MainWindowFacts>());
  return *app.state<MainWindowFacts>();
}

std::string event_text(const platform::shell::WindowEvent& event) {
  using platform::shell::WindowEventKind;
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      return "CloseRequested";
    case WindowEventKind::Destroyed:
      return "Destroyed";
    case WindowEventKind::Resized:
      return "Resized(" + std::to_string(event.geometry.width) + "x" + std::to_string(event.geometry.height) + ")";
    case WindowEventKind::Moved:
      return "Moved(" + std::to_string(event.geometry.x) + "," + std::to_string(event.geometry.y) + ")";
    case WindowEventKind::FocusChanged:
      return "Focused(" + flag(event.focused) + ")";
  }
  return "Unknown";
}

void record_main_window_event(RecentEvents& history, MainWindowFacts& facts,
                              const platform::shell::WindowEvent& event) {
  if (event.kind == platform::shell::WindowEventKind::Destroyed) facts.destroyed.store(true);
  history.add(event_text(event));
}

std::string close_requested_line(const std::string& label, const platform::shell::WindowState& state,
                                 const std::vector<std::string>& recent) {
  std::string quoted = "[";
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (i > 0) quoted += ", ";
    quoted += nlohmann::json(recent[i]).dump();
  }
  quoted += "]";
  return "[window-close] close_requested label=" + label + " focus=" + flag(state.focused) +
         " visible=" + flag(state.visible) + " minimized=" + flag(state.minimized) +
         " maximized=" + flag(state.maximized) + " recent_events=" + quoted;
}

void log_close_requested_context(const platform::shell::Window& window) {
  // A failing query counts as false throughout.
  const platform::shell::WindowState state = window.state().value_or(platform::shell::WindowState{});
  const auto app = window.app();
  const std::vector<std::string> recent = app ? recent_main_window_events(*app).snapshot() : std::vector<std::string>{};
  CORVANE_LOG_INFO(kCloseDiagTarget, "{}", close_requested_line(window.label(), state, recent));
}

}  // namespace corvane::window_close_diag
