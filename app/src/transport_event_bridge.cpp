#include "transport_event_bridge.hpp"

#include "boot/boot_supervision.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "shell_config.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::transport_event_bridge {
namespace {

constexpr std::string_view kTarget = "corvane_connector::page_events";

void eval_in_main_page(const platform::shell::AppHandle& app, const std::string& script) {
  const auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  if (const Status evaluated = window->eval(script); !evaluated) {
    CORVANE_LOG_WARN(kTarget, "[page] script for the main page not evaluated: {}", evaluated.error().message);
  }
}

transport_events::TransportEventDelivery* delivery_of(const platform::shell::AppHandle& app) {
  const auto state = app.state<app_state_lock::AppStateLock>();
  if (!state) return nullptr;
  return &state->transport().event_delivery();
}

}  // namespace

TransportEventBridge::TransportEventBridge(const platform::shell::AppHandle& app) : app_(app) {}

std::optional<platform::shell::AppHandle> TransportEventBridge::started_app() const {
  if (!started_.load()) return std::nullopt;
  return app_.lock();
}

void TransportEventBridge::start() {
  main_window_alive_ = true;
  started_ = true;
}

void TransportEventBridge::eval_when_main_page_ready(std::string script) {
  const auto app = started_app();
  if (!app) return;
  // Readiness is decided on the main thread, where loads are reported: a script is either
  // evaluated in a loaded page or kept for the next one, never lost in between.
  (void)app->run_on_main_thread([self = shared_from_this(), app = *app, script = std::move(script)]() mutable {
    if (self->main_page_ready_) return eval_in_main_page(app, script);
    self->script_for_next_load_ = std::move(script);
  });
}

bool TransportEventBridge::deliver_to_webview(std::string_view event, const std::string& payload_json) {
  const auto app = started_app();
  if (!app || !main_window_alive_.load()) return false;
  const Status posted = app->run_on_main_thread(
      [self = shared_from_this(), app = *app, event = std::string(event), payload_json] {
        if (self->main_page_ready_) {
          (void)app.emit(event, payload_json);
        } else {
          self->hand_back_undelivered(app, event, payload_json);
        }
      });
  return posted.ok();
}

void TransportEventBridge::hand_back_undelivered(const platform::shell::AppHandle& app, std::string_view event,
                                                 const std::string& payload_json) {
  if (auto* delivery = delivery_of(app)) delivery->undeliverable(event, payload_json);
}

bool TransportEventBridge::service_is_alive() { return daemon::running_service_pid().has_value(); }

Status TransportEventBridge::service_send_line(const std::string& line, std::chrono::milliseconds limit) {
  auto reply = ipc::exchange_line(daemon::socket_path(), line, limit);
  if (!reply) return std::move(reply).error();
  return {};
}

bool TransportEventBridge::service_broadcast(std::string_view, const std::string&) { return false; }

void TransportEventBridge::on_main_page_load(const platform::shell::PageLoadEvent& event) {
  // Only the product's own page takes events: the web view's error page for a failed load (or
  // any page outside the shell) would swallow them, so they stay queued for the next load.
  main_page_ready_ =
      event.phase == platform::shell::PageLoadPhase::Finished && boot_supervision::is_shell_page_load(event);
  if (!main_page_ready_) return;
  const auto app = started_app();
  if (!app) return;
  if (auto* delivery = delivery_of(*app)) {
    delivery->flush_pending_events([&app](const transport_events::PendingEvent& pending) {
      (void)app->emit(pending.event, pending.payload_json);
    });
  }
  if (script_for_next_load_) {
    const std::string script = std::move(*script_for_next_load_);
    script_for_next_load_.reset();
    eval_in_main_page(*app, script);
  }
}

void TransportEventBridge::on_main_window_event(const platform::shell::WindowEvent& event) {
  if (event.kind != platform::shell::WindowEventKind::Destroyed) return;
  main_window_alive_ = false;
  main_page_ready_ = false;
}

std::shared_ptr<TransportEventBridge> bridge_of(const platform::shell::AppHandle& app) {
  return app.state<TransportEventBridge>();
}

}  // namespace corvane::app::transport_event_bridge
