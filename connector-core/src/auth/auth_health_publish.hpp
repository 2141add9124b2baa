#pragma once
// Publishing the authentication health to the web view as "auth:health", and the payload that
// tells the page that remote access is affected. The desktop application emits through the
// shell handle its setup registers; the background service has no page and hands the event to
// its listener, which forwards it to the application subscribed to its socket.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_health_listener.hpp"
#include "common/poison_mutex.hpp"
#include "diagnostics/incident_outbox.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::auth {

inline constexpr std::string_view kAuthHealthEvent = "auth:health";
// Its payload is `remote_access_revoked_payload`.
inline constexpr std::string_view kSessionExpiredEvent = "session_expired";

// The program's health and where it is published, held by its sign-in state.
struct AuthHealthPublisher {
  explicit AuthHealthPublisher(std::shared_ptr<AuthHealthListener> listener,
                               std::shared_ptr<incident_reports::IncidentOutbox> incidents = nullptr)
      : listener(std::move(listener)), incidents(std::move(incidents)) {}

  auth_health::ProgramHealth health;
  // The page's handle; none before the setup hook ran (and in the service).
  PoisonMutex<std::shared_ptr<events::EventSink>> page;
  const std::shared_ptr<AuthHealthListener> listener;
  // Where a session declared expired is reported as a fleet incident; none in tests.
  const std::shared_ptr<incident_reports::IncidentOutbox> incidents;
};

// Replaces the handle an older call stored; a poisoned lock drops it. Called once by the
// application's setup.
void register_auth_health_gui_handle(AuthHealthPublisher& publisher, std::shared_ptr<events::EventSink> sink);
// The page handle registered above; none when its lock is poisoned.
std::shared_ptr<events::EventSink> registered_auth_health_gui_handle(AuthHealthPublisher& publisher);

// A changed status reaches the page; nothing happens without a snapshot or for a degraded one.
// In the service (the process "service.lock" names) it is also handed to the listener. Best
// effort: without a handle the page's event is dropped.
void publish_auth_health_if_changed(AuthHealthPublisher& publisher,
                                    const std::optional<auth_health::AuthHealthSnapshot>& snapshot);

// A recovery observed and its healthy status published when it changed.
void record_auth_recovery_success(AuthHealthPublisher& publisher);

// After every load of the web interface page: only a reauth_required status is sent again, so
// a reloaded page still asks for the new sign-in; after an interrupted sign-in it also gets
// that "session_expired".
void reemit_auth_health_on_page_load(AuthHealthPublisher& publisher, events::EventSink& sink);

// What a session ended for `reason` is reported as, to the page and to the backend's incident
// uploads: "sign_in_interrupted" for that reason, else "auth_family_revoked".
std::string_view session_end_trigger(std::string_view reason);

// {"reason", "remote_access_affected": true, "trigger": `session_end_trigger`, "user_message"};
// for "sign_in_interrupted" the message says the sign-in was interrupted.
nlohmann::json remote_access_revoked_payload(std::string_view reason);

// A session declared expired for `reason`: the service hands "session_expired" to its listener;
// the application tells its own page of an interrupted sign-in, as every page loaded later is
// told (its page learns of a revoked family from the health alone). Best effort, as above.
void publish_session_expired(AuthHealthPublisher& publisher, std::string_view reason);

}  // namespace corvane::auth
