#include "auth/auth_health_publish.hpp"

#include "auth/session_dead.hpp"

#include <nlohmann/json.hpp>

#include "auth/sign_in_process.hpp"
#include "ipc/events.hpp"

namespace corvane::auth {
namespace {

void emit_to_registered_gui(AuthHealthPublisher& publisher, std::string_view event, const nlohmann::json& payload) {
  std::shared_ptr<events::EventSink> sink;
  {
    auto handle = publisher.page.lock();
    if (handle.was_poisoned()) return;
    sink = *handle;
  }
  if (sink) sink->emit(event, payload.dump());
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
  emit_to_registered_gui(publisher, kAuthHealthEvent, payload);
}

void record_auth_recovery_success(AuthHealthPublisher& publisher) {
  publish_auth_health_if_changed(publisher, auth_health::observe_recovery_success(publisher.health));
}

void reemit_auth_health_on_page_load(AuthHealthPublisher& publisher, events::EventSink& sink) {
  if (!auth_health::is_reauth_required(publisher.health)) return;
  const auto snapshot = auth_health::snapshot(publisher.health);
  sink.emit(kAuthHealthEvent, snapshot.to_event_json().dump());
  // The sign-in often ends before the page is there (the relay refreshes at start).
  if (snapshot.reason == kSignInInterruptedReason) {
    sink.emit(kSessionExpiredEvent, remote_access_revoked_payload(kSignInInterruptedReason).dump());
  }
}

std::string_view session_end_trigger(std::string_view reason) {
  // A lost answer is no revoked family.
  return reason == kSignInInterruptedReason ? kSignInInterruptedReason : "auth_family_revoked";
}

nlohmann::json remote_access_revoked_payload(std::string_view reason) {
  const bool interrupted = reason == kSignInInterruptedReason;
  return {{"reason", reason},
          {"remote_access_affected", true},
          {"trigger", session_end_trigger(reason)},
          {"user_message", interrupted ? "Sign-in interrupted — sign in again to restore remote access"
                                       : "Sign in again to restore remote access"}};
}

void publish_session_expired(AuthHealthPublisher& publisher, std::string_view reason) {
  const nlohmann::json payload = remote_access_revoked_payload(reason);
  if (is_service_process()) {
    publisher.listener->forward_to_service_subscribers(kSessionExpiredEvent, payload);
  } else if (reason == kSignInInterruptedReason) {
    emit_to_registered_gui(publisher, kSessionExpiredEvent, payload);
  }
}

}  // namespace corvane::auth
