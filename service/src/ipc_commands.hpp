#pragma once
// The service socket's commands: one request line in, one JSON reply line out (members sorted
// by name), or nothing when the connection is to close without a reply.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_process_state.hpp"
#include "auth/live_token.hpp"
#include "common/result.hpp"
#include "ipc/event_subscribers.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport_events {
class TransportEventDelivery;
}

namespace corvane::service_ipc {

struct IpcContext {
  std::shared_ptr<app_state_lock::AppStateLock> state;
  // "prepare_shutdown"; replies only after it returned.
  std::function<void(std::string_view reason)> request_shutdown;
  // The service's access token in memory, written by its refresh loop and disk watch.
  auth::LiveTokenHandle live_token;
  // The service's sign-in state, shared with its refresh loop and disk watch.
  std::shared_ptr<auth::AuthProcessState> auth_process = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  // The service's event subscribers, which relayed events go to.
  std::shared_ptr<ipc::EventSubscribers> subscribers = std::make_shared<ipc::EventSubscribers>();
  // The service's transport event delivery, whose waiting forwards a new subscriber is sent
  // first; nothing waits where it is absent.
  std::shared_ptr<transport_events::TransportEventDelivery> event_delivery = nullptr;
};

// The reply line without its line feed, or the error that closes the connection silently.
Result<std::string> dispatch_ipc_command(std::string_view request, const IpcContext& context);

// The reply to a command that memory alone answers ("ensure_fresh_token" while a live token is
// held), without touching the state lock or the network; nothing otherwise.
std::optional<std::string> reply_from_memory(std::string_view request, const IpcContext& context);

// The request as the protocol reads it: trimmed of white space at both ends.
std::string_view trim_request(std::string_view line);

}  // namespace corvane::service_ipc
