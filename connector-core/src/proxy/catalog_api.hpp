#pragma once
// The catalogue API under "/api/" for remote clients (through the tunnel, which connects from
// loopback) and local ones: whether the catalogue and the tunnel are up, its statistics, pages
// of albums, one album with its tracks, labels, composers and the files the scan skipped.
// Records are stamped with this machine's id, and their covers lead back through the tunnel.
// Peers off this computer are refused, and CORS names only the UI origins.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"

namespace corvane::proxy {

// The health object: catalog_ready, machine_id, ok (ready and tunnel up), stats, tunnel_active.
nlohmann::json catalog_health(const ProxyProviders& providers, bool catalog_ready, const std::string& machine_id);

// Stamps the records of a catalogue reply: "machine_id" where it is missing (absent, null or
// empty) on the records of "albums", "items" and "tracks", on "album" and on the reply itself;
// tracks are marked as from the local library; with a tunnel up, records with an embedded cover
// get a cover URL through it.
void inject_catalog_machine_id(nlohmann::json& value, const std::string& machine_id,
                               const std::optional<std::string>& tunnel_url);

// A GET whose path begins with "/api/": the reply, or nothing when the path is declined and
// goes on to the general routes. A route that reads the catalogue answers later, off the
// connection's I/O thread.
std::optional<Reply> handle_tunnel_api_get(const ProxyContext& context, const Request& request, const Peer& peer);

}  // namespace corvane::proxy
