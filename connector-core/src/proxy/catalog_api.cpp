#include "proxy/catalog_api.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/covers.hpp"
#include "proxy/guarded_routes.hpp"
#include "proxy/port_state.hpp"
#include "state/machine_id.hpp"

namespace corvane::proxy {
namespace {

constexpr std::string_view kAlbumPathPrefix = "/api/catalog/album/";
constexpr std::string_view kAlbumIdRequired = "album id required";
constexpr std::uint32_t kAlbumPageDefault = 200;
constexpr std::uint32_t kScanSkipPageMax = 500;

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

Reply error_reply(std::uint16_t status, std::string_view reason, std::string_view cors_origin, std::string_view error) {
  return api_reply(status, reason, cors_origin, {{"error", error}});
}

Result<nlohmann::json> read_with(const std::function<Result<nlohmann::json>()>& read) {
  if (!read) return fail("catalogue reads unavailable");
  return read();
}

// An optional "+", then decimal digits, at most 2^32 - 1; anything else is the default.
std::uint32_t paging_value(const std::map<std::string, std::string>& params, const char* key,
                           std::uint32_t fallback) {
  const auto found = params.find(key);
  if (found == params.end()) return fallback;
  std::string_view text = found->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

bool machine_id_missing(const nlohmann::json& record) {
  const auto found = record.find("machine_id");
  return found == record.end() || found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty());
}

void stamp_record(nlohmann::json& record, const std::string& machine_id) {
  if (machine_id_missing(record)) record["machine_id"] = machine_id;
}

Reply album_reply(const ProxyProviders& providers, std::string_view cors_origin, const std::string& id,
                  const std::string& machine_id, const std::optional<std::string>& tunnel_url) {
  if (id.empty()) return error_reply(400, "Bad Request", cors_origin, kAlbumIdRequired);
  auto album = providers.catalog_album ? providers.catalog_album(id)
                                       : Result<nlohmann::json>(fail("catalogue reads unavailable"));
  if (!album) return error_reply(404, "Not Found", cors_origin, album.error().message);
  inject_catalog_machine_id(*album, machine_id, tunnel_url);
  return api_reply(200, "OK", cors_origin, *album);
}

// A stamped read: 200 with the value, 500 with the read's error.
Reply stamped_reply(Result<nlohmann::json> read, std::string_view cors_origin, const std::string& machine_id,
                    const std::optional<std::string>& tunnel_url) {
  if (!read) return error_reply(500, "Internal Server Error", cors_origin, read.error().message);
  inject_catalog_machine_id(*read, machine_id, tunnel_url);
  return api_reply(200, "OK", cors_origin, *read);
}

Reply plain_reply(Result<nlohmann::json> read, std::string_view cors_origin) {
  if (!read) return error_reply(500, "Internal Server Error", cors_origin, read.error().message);
  return api_reply(200, "OK", cors_origin, *read);
}

bool is_catalog_route(std::string_view path) {
  return path == "/api/catalog/stats" || path == "/api/catalog/album" || path == "/api/catalog/albums" ||
         path.starts_with(kAlbumPathPrefix) || path == "/api/catalog/labels" || path == "/api/catalog/composers" ||
         path == "/api/catalog/scan-skips";
}

// The answer of a route `is_catalog_route` names, with the catalogue ready. Blocking.
Reply answer_catalog_route(const ProxyProviders& providers, std::string_view path, std::string_view query,
                           std::string_view cors_origin, const std::string& machine_id,
                           const std::optional<std::string>& tunnel_url) {
  const auto params = parse_query_params(query);
  if (path == "/api/catalog/stats") {
    auto stats = read_with(providers.catalog_stats);
    if (!stats) return error_reply(500, "Internal Server Error", cors_origin, stats.error().message);
    return api_reply(200, "OK", cors_origin, {{"machine_id", machine_id}, {"stats", std::move(*stats)}});
  }
  if (path == "/api/catalog/album") {
    // "id" is read only when "album_id" is absent, not when it is empty.
    auto id = params.find("album_id");
    if (id == params.end()) id = params.find("id");
    return album_reply(providers, cors_origin, id == params.end() ? std::string() : id->second, machine_id, tunnel_url);
  }
  if (path == "/api/catalog/albums") {
    const std::uint32_t limit = paging_value(params, "limit", kAlbumPageDefault);
    const std::uint32_t offset = paging_value(params, "offset", 0);
    auto page = providers.catalog_albums ? providers.catalog_albums(limit, offset)
                                         : Result<nlohmann::json>(fail("catalogue reads unavailable"));
    return stamped_reply(std::move(page), cors_origin, machine_id, tunnel_url);
  }
  if (path.starts_with(kAlbumPathPrefix)) {
    return album_reply(providers, cors_origin, percent_decoded_or_raw(path.substr(kAlbumPathPrefix.size())), machine_id,
                       tunnel_url);
  }
  if (path == "/api/catalog/labels") return plain_reply(read_with(providers.catalog_labels), cors_origin);
  if (path == "/api/catalog/composers") return plain_reply(read_with(providers.catalog_composers), cors_origin);
  // "/api/catalog/scan-skips"
  const std::uint32_t limit =
      std::clamp<std::uint32_t>(paging_value(params, "limit", kScanSkipPageMax), 1, kScanSkipPageMax);
  const std::uint32_t offset = paging_value(params, "offset", 0);
  auto skips = providers.catalog_scan_skips ? providers.catalog_scan_skips(limit, offset)
                                            : Result<nlohmann::json>(fail("catalogue reads unavailable"));
  return stamped_reply(std::move(skips), cors_origin, machine_id, tunnel_url);
}

}  // namespace

nlohmann::json catalog_health(const ProxyProviders& providers, bool catalog_ready, const std::string& machine_id) {
  const bool tunnel_active = current_tunnel_url().has_value();
  nlohmann::json stats = nullptr;
  if (catalog_ready && providers.catalog_stats) {
    if (auto read = providers.catalog_stats()) stats = std::move(*read);
  }
  return {{"catalog_ready", catalog_ready},
          {"machine_id", machine_id},
          {"ok", catalog_ready && tunnel_active},
          {"stats", std::move(stats)},
          {"tunnel_active", tunnel_active}};
}

void inject_catalog_machine_id(nlohmann::json& value, const std::string& machine_id,
                               const std::optional<std::string>& tunnel_url) {
  if (!value.is_object()) return;
  const std::string tunnel_base = tunnel_url ? normalize_tunnel_base(*tunnel_url) : std::string();
  for (const char* key : {"albums", "items", "tracks"}) {
    const auto list = value.find(key);
    if (list == value.end() || !list->is_array()) continue;
    const bool tracks = std::string_view(key) == "tracks";
    for (nlohmann::json& record : *list) {
      if (!record.is_object()) continue;
      stamp_record(record, machine_id);
      if (tracks) record["source"] = "local_library";
      if (tunnel_url) inject_cover_art_url(record, tunnel_base);
    }
  }
  if (const auto album = value.find("album"); album != value.end() && album->is_object()) {
    stamp_record(*album, machine_id);
    if (tunnel_url) inject_cover_art_url(*album, tunnel_base);
  }
  stamp_record(value, machine_id);
}

std::optional<Reply> handle_tunnel_api_get(const ProxyContext& context, const Request& request, const Peer& peer) {
  const auto origin = request.header("Origin");
  std::string cors_origin = transport_cors_origin(context, origin);
  if (!peer.is_loopback()) return api_reply(403, "Forbidden", cors_origin, {{"error", "loopback only"}});
  std::string machine_id = tunnel::get_machine_id();
  const bool ready = context.providers.catalog_ready && context.providers.catalog_ready();
  const std::string_view path = request.path;
  if (!ready) {
    if (path == "/api/health") return api_reply(200, "OK", cors_origin, catalog_health(context.providers, false, machine_id));
    return api_reply(503, "Service Unavailable", cors_origin,
                     {{"error", "catalog_not_ready"}, {"machine_id", machine_id}});
  }
  const bool health = path == "/api/health";
  if (!health && !is_catalog_route(path)) return std::nullopt;
  // The reads wait on the catalogue: off the connection's I/O thread.
  return Reply::later([providers = context.providers, health, path = std::string(path), query = request.query,
                       cors_origin = std::move(cors_origin), machine_id = std::move(machine_id)] {
    if (health) return api_reply(200, "OK", cors_origin, catalog_health(providers, true, machine_id));
    return answer_catalog_route(providers, path, query, cors_origin, machine_id, current_tunnel_url());
  });
}

}  // namespace corvane::proxy
