#include "auth/auth_health_publish.hpp"

#include <nlohmann/json.hpp>

#include "auth/sign_in_process.hpp"
#include "common/installed_hooks.hpp"
#include "common/poison_mutex.hpp"
#include "ipc/events.hpp"

namespace corvane::auth {
namespace {

InstalledHooks<AuthHealthForward>& installed_forward() {
  static InstalledHooks<AuthHealthForward> hooks;
  return hooks;
}

using GuiHandle = PoisonMutex<std::shared_ptr<events::EventSink>>;

GuiHandle& auth_health_gui() {
  static GuiHandle handle;
  return handle;
}

void emit_to_registered_gui(const nlohmann::json& payload) {
  std::shared_ptr<events::EventSink> sink;
  {
    auto handle = auth_health_gui().lock();
    if (handle.was_poisoned()) return;
    sink = *handle;
  }
  if (sink) sink->emit(kAuthHealthEvent, payload.dump());
}

}  // namespace

void install_auth_health_forward(AuthHealthForward forward) { installed_forward().install(std::move(forward)); }

void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) {
  const auto forward = installed_forward().current();
  if (forward->to_service_subscribers) forward->to_service_subscribers(event, payload);
}

void register_auth_health_gui_handle(std::shared_ptr<events::EventSink> sink) {
  auto handle = auth_health_gui().lock_checked();
  if (!handle) return;
  **handle = std::move(sink);
}

std::shared_ptr<events::EventSink> registered_auth_health_gui_handle() {
  auto handle = auth_health_gui().lock_checked();
  if (!handle) return nullptr;
  return **handle;
}

void publish_auth_health_if_changed(const std::optional<auth_health::AuthHealthSnapshot>& snapshot) {
  if (!snapshot || snapshot->status == auth_health::AuthHealthStatus::degraded) return;
  const nlohmann::json payload = snapshot->to_event_json();
  if (is_service_process()) forward_to_service_subscribers(kAuthHealthEvent, payload);
  emit_to_registered_gui(payload);
}

void record_auth_recovery_success() { publish_auth_health_if_changed(auth_health::observe_recovery_success()); }

void reemit_auth_health_on_page_load(events::EventSink& sink) {
  if (!auth_health::is_reauth_required()) return;
  sink.emit(kAuthHealthEvent, auth_health::snapshot().to_event_json().dump());
}

nlohmann::json remote_access_revoked_payload(std::string_view reason) {
  return {{"reason", reason},
          {"remote_access_affected", true},
          {"trigger", "auth_family_revoked"},
          {"user_message", "Sign in again to restore remote access"}};
}

}  // namespace corvane::auth
