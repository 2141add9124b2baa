#include "auth/auth_health_publish.hpp"

#include "auth/session_dead.hpp"

#include <nlohmann/json.hpp>

#include "auth/sign_in_process.hpp"
#include "ipc/events.hpp"

namespace corvane::auth {
namespace {

void emit_to_registered_gui(AuthHealthPublisher& publisher, const nlohmann::json& payload) {
  std::shared_ptr<events::EventSink> sink;
  {
    auto handle = publisher.page.lock();
    if (handle.was_poisoned()) return;
    sink = *handle;
  }
  if (sink) sink->emit(kAuthHealthEvent, payload.dump());
}

}  // namespace

void register_auth_health_gui_handle(AuthHealthPublisher& publisher, std::shared_ptr<events::EventSink> sink) {
  auto handle = publisher.page.lock_checked();
  if (!handle) return;
  **handle = std::move(sink);
}

std::shared_ptr<events::EventSink> registered_auth_health_gui_handle(AuthHealthPublisher& publisher) {
  auto handle = publisher.page.lock_checked();
  if (!handle) return nullptr;
  return **handle;
}

void publish_auth_health_if_changed(AuthHealthPublisher& publisher,
                                    const std::optional<auth_health::AuthHealthSnapshot>& snapshot) {
  if (!snapshot || snapshot->status == auth_health::AuthHealthStatus::degraded) return;
  const nlohmann::json payload = snapshot->to_event_json();
  if (is_service_process()) publisher.listener->forward_to_service_subscribers(kAuthHealthEvent, payload);
  emit_to_registered_gui(publisher, payload);
}

void record_auth_recovery_success(AuthHealthPublisher& publisher) {
  publish_auth_health_if_changed(publisher, auth_health::observe_recovery_success(publisher.health));
}

void reemit_auth_health_on_page_load(AuthHealthPublisher& publisher, events::EventSink& sink) {
  if (!auth_health::is_reauth_required(publisher.health)) return;
  sink.emit(kAuthHealthEvent, auth_health::snapshot(publisher.health).to_event_json().dump());
}

nlohmann::json remote_access_revoked_payload(std::string_view reason) {
  // A lost answer is no revoked family: the page says the sign-in was interrupted.
  if (reason == kSignInInterruptedReason) {
    return {{"reason", reason},
            {"remote_access_affected", true},
            {"trigger", kSignInInterruptedReason},
            {"user_message", "Sign-in interrupted — sign in again to restore remote access"}};
  }
  return {{"reason", reason},
          {"remote_access_affected", true},
          {"trigger", "auth_family_revoked"},
          {"user_message", "Sign in again to restore remote access"}};
}

}  // namespace corvane::auth
