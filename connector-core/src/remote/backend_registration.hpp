#pragma once
// The backend's records of this machine: the tunnel registration (which public URL reaches
// the stream proxy), the peer registration (this machine, its name, whether it has a local
// library) and the peer heartbeat. Each is one POST to the primary API origin, never retried
// here; the response body is not read.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::tunnel {

// Both programs announce the same version text.
inline constexpr const char* kAnnouncedAppVersion = CORVANE_VERSION;

// The host name, or "Unknown" when it cannot be read.
std::string get_machine_name();

// True when the library source list reads and holds at least one source.
bool has_local_library();

// A backend that accepts the connection but never answers must not hold a caller for ever.
struct BackendRequestLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds total{std::chrono::seconds(20)};
};

// The HTTP status of the answer, or the error's text when no answer arrived.
using RegistrationOutcome = Result<int>;

struct RegistrationRequest {
  std::optional<std::string> access_token;
  BackendRequestLimits limits;
  std::shared_ptr<CancellationToken> cancellation;
};

// POST /api/peers/register: app_version, has_local_library, machine_id, machine_name, tunnel_url.
RegistrationOutcome do_register_peer(std::string_view tunnel_url, std::string_view machine_id,
                                     const RegistrationRequest& request);
// POST /api/library/tunnel: machine_id, tunnel_url (`tunnel_base`, already normalised).
RegistrationOutcome do_register_tunnel(std::string_view tunnel_base, std::string_view machine_id,
                                       const RegistrationRequest& request);
// POST /api/peers/heartbeat: has_local_library, machine_id.
RegistrationOutcome do_peer_heartbeat(std::string_view machine_id, const RegistrationRequest& request);
// DELETE /api/peers/unregister: machine_id. Sent by the service as it stops.
RegistrationOutcome do_unregister_peer(std::string_view machine_id, const RegistrationRequest& request);
// The service's exit waits on the unregister: it gets a tighter bound.
inline constexpr BackendRequestLimits kUnregisterLimits{std::chrono::seconds(3), std::chrono::seconds(3)};

// Sends both registrations for each URL the tunnel reports, each on a thread of its own so the
// tunnel loop never waits on the backend. Owns those threads: the destructor cancels what is
// still in flight and joins them.
class TunnelRegistrations {
 public:
  TunnelRegistrations() = default;
  ~TunnelRegistrations();
  TunnelRegistrations(const TunnelRegistrations&) = delete;
  TunnelRegistrations& operator=(const TunnelRegistrations&) = delete;

  // The tunnel registration without a token of its own (the token copy is read), then the peer
  // registration; inputs are gathered on the caller's thread.
  void announce(const std::string& tunnel_url);

 private:
  void start(std::function<void()> request);

  struct InFlight {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex mutex_;  // guards in_flight_
  std::vector<InFlight> in_flight_;
  std::shared_ptr<CancellationToken> cancellation_ = std::make_shared<CancellationToken>();
};

}  // namespace corvane::tunnel
