#include "proxy/routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/catalog_api.hpp"
#include "proxy/control_routes.hpp"
#include "proxy/covers.hpp"
#include "proxy/guarded_routes.hpp"
#include "proxy/stream_route.hpp"

namespace corvane::proxy {

using log_sanitizer::redact_request_line;

namespace {

// The id after a route prefix: up to the next "/", trimmed.
std::string_view id_after(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(prefix.size());
  return ascii::trim(rest.substr(0, rest.find('/')));
}

bool is_thumbnail_key(std::string_view key) {
  if (key.size() != 16) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The general routes look at the path alone, whatever the method.
Route select_general_route(const ProxyContext& context, std::string_view path) {
  const auto& providers = context.providers;
  if (providers.load_cover && path.starts_with("/artwork/") && !id_after(path, "/artwork/").empty()) {
    return Route::artwork;
  }
  if (providers.read_thumbnail && path.starts_with("/thumb/")) return Route::thumbnail;
  if (providers.load_cover && path.starts_with("/cover/") && !id_after(path, "/cover/").empty()) {
    return Route::cover;
  }
  const auto stream_at = path.rfind("/stream/");
  if (stream_at != std::string_view::npos && stream_at + 8 < path.size()) return Route::stream;
  return Route::not_found;
}

}  // namespace

std::string Peer::socket_text() const {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

bool Peer::is_loopback() const {
  std::string_view text = address;
  if (text.starts_with("::ffff:")) text.remove_prefix(7);
  return text.starts_with("127.") || text == "::1";
}

Route select_route(const ProxyContext& context, std::string_view method, std::string_view path) {
  const auto& providers = context.providers;
  if (method == "POST") {
    if (path == "/api/register-file" && providers.machine_id && providers.is_inside_library) {
      return Route::register_file;
    }
    if (path == "/instance/yield-canonical") return Route::yield_canonical;
    if (path == "/api/transport/invoke" && providers.invoke_transport) return Route::transport_invoke;
    if (path == "/api/catalog/scan-skips/retry") return Route::scan_skip_retry;
    if (path == "/api/catalog/scan-skips/retry-all") return Route::scan_skip_retry_all;
    if (path == "/api/local-library/evict-enrichment-covers") return Route::evict_enrichment_covers;
  } else if (method == "GET") {
    if (path == "/instance" && providers.instance_identity) return Route::instance;
    if (path == "/health") return Route::health;
    if (path.starts_with("/api/")) return Route::tunnel_api;
  } else if (method == "OPTIONS") {
    if (path == "/api/transport/invoke" && providers.invoke_transport) return Route::transport_invoke_options;
  }
  return select_general_route(context, path);
}

namespace {

// A HEAD gets the head a GET would get and no body: renderers ask before they fetch and
// reset a connection that pushes a body at them.
void drop_body(Reply& reply) {
  reply.body.clear();
  reply.file.reset();
  if (reply.source) reply.source->cancel();
  reply.source.reset();
  reply.on_finished = nullptr;
  reply.on_body_started = nullptr;
}

Reply route_request(const ProxyContext& context, const Request& request, const Peer& peer) {
  const std::string_view path = request.path;
  Route route = select_route(context, request.method, path);
  if (route == Route::tunnel_api) {
    if (auto answered = handle_tunnel_api_get(context, request, peer)) return std::move(*answered);
    route = select_general_route(context, path);
  }
  switch (route) {
    case Route::register_file: return handle_register_file(context, request);
    case Route::yield_canonical:
      // Only the other program on this computer asks for the canonical port.
      if (!peer.is_loopback()) return Reply::fixed(kForbidden);
      return yield_canonical_reply();
    case Route::instance:
      // The identity (pid, role, version) is for the other program on this computer alone.
      if (!peer.is_loopback()) return Reply::fixed(kForbidden);
      return instance_reply(context.providers.instance_identity());
    case Route::health: return health_reply();
    case Route::transport_invoke: return handle_transport_invoke(context, request, peer);
    case Route::transport_invoke_options: return handle_transport_invoke_options(context, request);
    case Route::scan_skip_retry: return handle_scan_skip_retry(context, request, peer);
    case Route::scan_skip_retry_all: return handle_scan_skip_retry_all(context, request, peer);
    case Route::evict_enrichment_covers: return handle_evict_enrichment_covers(context, request, peer);
    case Route::tunnel_api: break;  // answered or declined above
    case Route::artwork:
      return serve_cover_by_id(context, request, id_after(path, "/artwork/"));
    case Route::cover:
      return serve_cover_by_id(context, request, id_after(path, "/cover/"));
    case Route::thumbnail: {
      const std::string_view key = id_after(path, "/thumb/");
      if (!is_thumbnail_key(key)) return Reply::fixed(kNotFoundNoStore);
      auto bytes = context.providers.read_thumbnail(key);
      if (!bytes) return Reply::fixed(kNotFoundNoStore);
      return serve_static_jpeg_cover(context, request, key, std::move(*bytes));
    }
    case Route::stream:
      // Renderers and the web view fetch with GET and ask with HEAD; any other method would
      // otherwise be handed a whole track it never asked to play.
      if (request.method != "GET" && request.method != "HEAD") return Reply::fixed(kStreamMethodNotAllowed);
      return serve_stream_request(context, request, peer, path.substr(path.rfind("/stream/") + 8));
    case Route::not_found: break;
  }
  return Reply::fixed(kNotFound);
}

}  // namespace

Reply handle_request(const ProxyContext& context, const Request& request, const Peer& peer) {
  if (log_enabled(LogLevel::debug)) {
    log_line(LogLevel::debug,
             fmt::format("[Proxy] {} → {}", peer.socket_text(), redact_request_line(request.request_line)));
  }
  Reply reply = route_request(context, request, peer);
  if (request.method == "HEAD") drop_body(reply);
  return reply;
}

}  // namespace corvane::proxy
