#pragma once
// The service's tunnel heartbeat: re-registers the tunnel URL and sends a peer heartbeat every
// period and at once whenever the access token changes, always with the freshest presentable
// token. A 401 waits for a refresh already running and then retries once, or asks the token
// refresh loop for a forced refresh.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/watch.hpp"
#include "proxy/port_state.hpp"
#include "remote/backend_registration.hpp"

namespace corvane::auth {
struct AuthProcessState;
}  // namespace corvane::auth

namespace corvane::service_run {

using TokenWatch = watch::Receiver<std::optional<std::string>>;

struct HeartbeatNeeds {
  std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url;
  std::function<bool()> refresh_suppressed;
  std::function<bool()> refresh_in_flight;
  std::function<void()> wait_for_refresh_complete;
  // One wake-up into the refresh loop's channel, waiting for room until `stop`, naming the
  // access token the 401 refused.
  std::function<void(std::stop_token stop, const std::string& refused_access_token)> force_refresh;
  std::chrono::milliseconds period{std::chrono::seconds(300)};
  tunnel::BackendRequestLimits limits;
};

// The real refresh-state answers; the tunnel slot and the force-refresh send are the caller's.
HeartbeatNeeds real_heartbeat_needs(std::shared_ptr<auth::AuthProcessState> sign_in,
                                    std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url,
                                    std::function<void(std::stop_token, const std::string&)> force_refresh);

// Logs a change of the refresh-suppression state, once per change; one per heartbeat loop,
// used from its thread only.
class SuppressionLog {
 public:
  void update(bool suppressed);

 private:
  bool active_ = false;
};

// One cycle's surroundings: what it stands on, the token watch it reads, the stop that
// cancels its requests and waits, and the loop's suppression log.
struct HeartbeatContext {
  const HeartbeatNeeds& needs;
  TokenWatch& tokens;
  std::stop_token stop;
  std::shared_ptr<CancellationToken> cancellation;
  SuppressionLog& suppression;
};

// Runs until the token watch closes or `stop` is requested.
void watch_token_and_reregister(TokenWatch tokens, const HeartbeatNeeds& needs, std::stop_token stop);
std::jthread start_tunnel_heartbeat(TokenWatch tokens, HeartbeatNeeds needs);

// One cycle: the tunnel registration, then the peer heartbeat.
void do_heartbeat(const std::string& token, const HeartbeatContext& context);

// True when the caller should choose a token again and retry now. `refused_access_token`: the
// token the 401 answered.
bool maybe_force_refresh_on_401(std::string_view context_text, bool suppressed, const HeartbeatContext& context,
                                const std::string& refused_access_token);

// The watch's value, the token copy, then `captured`: the first presentable one.
std::optional<std::string> live_heartbeat_access_token(const std::optional<std::string>& captured,
                                                       const TokenWatch& tokens);

}  // namespace corvane::service_run
