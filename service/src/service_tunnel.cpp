#include "service_tunnel.hpp"

#include "remote/tunnel_url.hpp"
#include "state/machine_id.hpp"

namespace corvane::service_run {

ServiceTunnel::ServiceTunnel()
    : supervisor_({.quick_tunnel_domain = tunnel::quick_tunnel_domain(),
                   .waits = nullptr,
                   .announce = [this](const std::string& url) { registrations_.announce(url); }}) {}

void ServiceTunnel::start(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell) {
  if (port == 0) return;
  (void)supervisor_.spawn_tunnel(port, std::move(url_cell), {});
}

void ServiceTunnel::shut_down(const std::optional<std::string>& access_token) {
  (void)tunnel::do_unregister_peer(tunnel::get_machine_id(),
                                   {.access_token = access_token, .limits = tunnel::kUnregisterLimits,
                                    .cancellation = nullptr});
  supervisor_.shutdown_tunnel();
}

}  // namespace corvane::service_run
