#pragma once
// The application's own tunnel to its stream proxy, run only while the background service is
// not. Its one health loop lives in the tunnel child slot, so the exit path and
// `shutdown_remote_access` stop it, and a second start while it runs starts nothing.

#include <cstdint>
#include <memory>

#include "proxy/port_state.hpp"
#include "remote/backend_registration.hpp"
#include "remote/tunnel_process.hpp"
#include "state/app_state_lock.hpp"
#include "tunnel_child_slot.hpp"

namespace corvane::app {

// Each URL the client reports is announced to the backend (tunnel, then peer registration).
class AppTunnel final : public TunnelChild {
 public:
  AppTunnel();
  void shutdown() override { supervisor_.shutdown_tunnel(); }
  tunnel::TunnelSupervisor& supervisor() { return supervisor_; }

 private:
  tunnel::TunnelRegistrations registrations_;  // outlives the loop that announces through it
  tunnel::TunnelSupervisor supervisor_;
};

// Starts the tunnel on `port` into `url_cell` unless the slot's loop runs already; answers
// whether this call started one. `callback` gets each reported URL and may be empty.
bool start_app_tunnel(TunnelChildSlot& slot, std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell,
                      tunnel::TunnelUrlCallback callback);

// The application state's tunnel URL cell, created and stored on first use; null when the state
// lock is poisoned.
std::shared_ptr<proxy::TunnelUrlHolder> app_tunnel_url_cell(app_state_lock::AppStateLock& state);

// Answers of the remote-access commands on the application's side.
inline constexpr const char* kTunnelPoisonedText = "poisoned lock: another task failed inside";

// With the service not running: starts the in-app tunnel when the proxy has a port and no URL
// is known. Fails only on a poisoned state or URL lock.
Status enable_in_app_tunnel(app_state_lock::AppStateLock& state, TunnelChildSlot& slot);

// Forgets the URL and stops the in-app tunnel (its client leaves the proxy unpublished).
Status disable_in_app_tunnel(app_state_lock::AppStateLock& state, TunnelChildSlot& slot);

// The URL the application's own tunnel reported, or none.
Result<std::optional<std::string>> in_app_tunnel_url(app_state_lock::AppStateLock& state);

}  // namespace corvane::app
