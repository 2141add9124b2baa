#pragma once
// The catalogue API under "/api/" for remote clients (through the tunnel, which connects from
// loopback) and local ones: whether the catalogue and the tunnel are up. Peers off this
// computer are refused, and CORS names only the UI origins.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"

namespace corvane::proxy {

// The health object: catalog_ready, machine_id, ok (ready and tunnel up), stats, tunnel_active.
nlohmann::json catalog_health(const ProxyContext& context, bool catalog_ready, const std::string& machine_id);

// A GET whose path begins with "/api/": the reply, or nothing when the path is declined and
// goes on to the general routes.
std::optional<Reply> handle_tunnel_api_get(const ProxyContext& context, const Request& request, const Peer& peer);

}  // namespace corvane::proxy
