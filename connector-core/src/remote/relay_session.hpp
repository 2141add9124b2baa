#pragma once
// One relay session: a WebSocket connection from this application to the backend's relay,
// from the token lookup to the moment the connection is given up. Remote clients send
// transport commands through it; each is answered over the same connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "common/watch.hpp"

namespace corvane::zelto_bridge {

struct RelaySessionTimings {
  std::chrono::milliseconds upgrade_limit{15'000};
  std::chrono::milliseconds init_ack_limit{10'000};
  std::chrono::milliseconds keepalive_period{45'000};
  std::chrono::milliseconds close_drain{250};
};

// What a session needs from the rest of the bridge; every call is made on the session's thread.
struct RelaySessionNeeds {
  std::string api_host;  // the backend's API authority: host, and port when not 443
  std::function<Result<std::string>()> obtain_access_token;
  std::function<std::string()> user_id;     // of the stored sign-in; empty without one
  std::function<std::string()> machine_id;  // tunnel::get_machine_id
  std::function<std::optional<std::string>()> relay_token;
  // The reply to an inbound text, or nothing when it is not a transport command.
  std::function<std::optional<nlohmann::json>(const std::string& text)> handle_transport_command;
  RelaySessionTimings timings;
};

// Runs one session on the calling thread until something ends it; the end text (a session
// has no successful outcome). A wake signal seen after the start ends it with
// "auth lifecycle reconnect requested"; a 4410 close from the relay with "bridge superseded";
// a refused upgrade with "websocket HTTP <status> ...".
std::string run_zelto_session(watch::Receiver<std::uint64_t>& wake, const RelaySessionNeeds& needs);

}  // namespace corvane::zelto_bridge
