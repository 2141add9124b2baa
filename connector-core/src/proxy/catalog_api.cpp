#include "proxy/catalog_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/guarded_routes.hpp"
#include "proxy/port_state.hpp"
#include "state/machine_id.hpp"

namespace corvane::proxy {
namespace {

Reply api_reply(std::uint16_t status, std::string_view reason, std::string_view cors_origin,
                const nlohmann::json& value) {
  Reply reply;
  reply.body = value.dump();
  reply.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: {}\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      status, reason, cors_origin, reply.body.size());
  return reply;
}

}  // namespace

nlohmann::json catalog_health(const ProxyContext& context, bool catalog_ready, const std::string& machine_id) {
  const bool tunnel_active = current_tunnel_url().has_value();
  nlohmann::json stats = nullptr;
  if (catalog_ready && context.providers.catalog_stats) {
    if (auto read = context.providers.catalog_stats()) stats = std::move(*read);
  }
  return {{"catalog_ready", catalog_ready},
          {"machine_id", machine_id},
          {"ok", catalog_ready && tunnel_active},
          {"stats", std::move(stats)},
          {"tunnel_active", tunnel_active}};
}

std::optional<Reply> handle_tunnel_api_get(const ProxyContext& context, const Request& request, const Peer& peer) {
  const auto origin = request.header("Origin");
  const std::string cors_origin = transport_cors_origin(context, origin);
  if (!peer.is_loopback()) return api_reply(403, "Forbidden", cors_origin, {{"error", "loopback only"}});
  const std::string machine_id = tunnel::get_machine_id();
  const bool ready = context.providers.catalog_ready && context.providers.catalog_ready();
  if (request.path == "/api/health") return api_reply(200, "OK", cors_origin, catalog_health(context, ready, machine_id));
  if (!ready) {
    return api_reply(503, "Service Unavailable", cors_origin,
                     {{"error", "catalog_not_ready"}, {"machine_id", machine_id}});
  }
  return std::nullopt;
}

}  // namespace corvane::proxy
