#pragma once
// What the adoption of access tokens remembers for the program's life: the latest presentable
// live token (held over an expired copy on disk), the token queued for the service's refresh
// loop, the fingerprints of the last token published and the last one discarded, and the
// sender that tells the service's subscribers. Held by the program's sign-in state; each slot
// is locked only to read or write it, never across a file or network wait.

#include <functional>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"

namespace corvane::auth::auth_session_adopt {

// Sends the newest token (nothing: the token was discarded) to the service's subscribers; a
// send without receivers is ignored.
using TokenNotifySender = std::function<void(std::optional<std::string>)>;

struct AccessAdoption {
  PoisonMutex<std::optional<std::string>> held_live_access;
  PoisonMutex<std::optional<std::string>> pending_access;
  PoisonMutex<std::optional<std::string>> published_fp;
  PoisonMutex<std::optional<std::string>> discarded_fp;
  // Empty in the application, which has no subscribers.
  PoisonMutex<TokenNotifySender> service_notify;
};

}  // namespace corvane::auth::auth_session_adopt
