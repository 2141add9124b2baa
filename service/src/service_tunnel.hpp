#pragma once
// The service's tunnel: started on its proxy's port, its URL in the state's tunnel URL cell
// (which the socket server's "tunnel_url" and "status" answers and the proxy read), each URL
// announced to the backend; at shutdown the peer record is unregistered, then the client stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/port_state.hpp"
#include "remote/backend_registration.hpp"
#include "remote/tunnel_process.hpp"

namespace corvane::service_run {

class ServiceTunnel {
 public:
  ServiceTunnel();
  // No tunnel for port 0 (the proxy did not start).
  void start(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell);
  // Unregisters the peer record (with `access_token` when there is one, 3 s at most), then
  // stops the client.
  void shut_down(const std::optional<std::string>& access_token);
  tunnel::TunnelSupervisor& supervisor() { return supervisor_; }

 private:
  tunnel::TunnelRegistrations registrations_;  // outlives the loop that announces through it
  tunnel::TunnelSupervisor supervisor_;
};

}  // namespace corvane::service_run
