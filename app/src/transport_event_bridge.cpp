#include "transport_event_bridge.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "transport/transport_event_delivery.hpp"

namespace corvane::app::transport_event_bridge {
namespace {

struct Bridge {
  std::mutex mutex;
  std::optional<platform::shell::AppHandle> app;  // guarded by mutex
  std::atomic<bool> main_window_alive{false};
  // Written and read on the main thread only.
  bool main_page_ready = false;
  std::optional<std::string> script_for_next_load;
};

Bridge& bridge() {
  static Bridge instance;
  return instance;
}

std::optional<platform::shell::AppHandle> app_handle() {
  auto& b = bridge();
  std::lock_guard lock(b.mutex);
  return b.app;
}

constexpr std::string_view kTarget = "corvane_connector::page_events";

void eval_in_main_page(const platform::shell::AppHandle& app, const std::string& script) {
  const auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  if (const Status evaluated = window->eval(script); !evaluated) {
    CORVANE_LOG_WARN(kTarget, "[page] script for the main page not evaluated: {}", evaluated.error().message);
  }
}

}  // namespace

void eval_when_main_page_ready(std::string script) {
  const auto app = app_handle();
  if (!app) return;
  // Readiness is decided on the main thread, where loads are reported: a script is either
  // evaluated in a loaded page or kept for the next one, never lost in between.
  (void)app->run_on_main_thread([app = *app, script = std::move(script)]() mutable {
    auto& b = bridge();
    if (b.main_page_ready) return eval_in_main_page(app, script);
    b.script_for_next_load = std::move(script);
  });
}

void install(const platform::shell::AppHandle& app) {
  auto& b = bridge();
  {
    std::lock_guard lock(b.mutex);
    b.app = app;
  }
  b.main_window_alive = true;
  transport_events::install_webview_delivery([](std::string_view event, const std::string& payload_json) {
    auto& b = bridge();
    const auto app = app_handle();
    if (!app || !b.main_window_alive.load()) return false;
    const Status posted = app->run_on_main_thread([app = *app, event = std::string(event), payload_json] {
      if (bridge().main_page_ready) {
        (void)app.emit(event, payload_json);
      } else {
        transport_events::undeliverable(event, payload_json);
      }
    });
    return posted.ok();
  });
}

void on_main_page_load(const platform::shell::PageLoadEvent& event) {
  auto& b = bridge();
  if (event.phase == platform::shell::PageLoadPhase::Started) {
    b.main_page_ready = false;
    return;
  }
  b.main_page_ready = true;
  const auto app = app_handle();
  if (!app) return;
  transport_events::flush_pending_events([&app](const transport_events::PendingEvent& pending) {
    (void)app->emit(pending.event, pending.payload_json);
  });
  if (b.script_for_next_load) {
    const std::string script = std::move(*b.script_for_next_load);
    b.script_for_next_load.reset();
    eval_in_main_page(*app, script);
  }
}

void on_main_window_event(const platform::shell::WindowEvent& event) {
  if (event.kind != platform::shell::WindowEventKind::Destroyed) return;
  auto& b = bridge();
  b.main_window_alive = false;
  b.main_page_ready = false;
}

}  // namespace corvane::app::transport_event_bridge
