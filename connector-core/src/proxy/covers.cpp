#include "proxy/covers.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/bytes.hpp"
#include "lib/vips/image.hpp"
#include "proxy/port_state.hpp"
#include "proxy/stream_host.hpp"

namespace corvane::proxy {
namespace {

constexpr std::string_view kImmutable = "Cache-Control: public, max-age=31536000, immutable";

bool matches_if_none_match(const Request& request, std::string_view tag) {
  const auto header = request.header("If-None-Match");
  if (!header) return false;
  std::string_view value = *header;
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return value == tag;
}

// Covers are readable only by the UI origins, not by any page the user happens to visit.
std::string cors_lines(const ProxyContext& context, const Request& request) {
  if (!context.providers.allowed_cors_origin) return {};
  const auto allowed = context.providers.allowed_cors_origin(request.header("Origin"));
  if (!allowed) return "Vary: Origin\r\n";
  return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *allowed);
}

std::string_view image_content_type(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "webp") return "image/webp";
  return "application/octet-stream";
}

// A cover cache filled before covers were checked may hold any file's bytes: only an image goes
// out, whatever the cache says.
bool is_image(std::string_view bytes) {
  return vips::detect_format(bytes::as_bytes(bytes)) != vips::Format::Unknown;
}

Reply not_modified(const ProxyContext& context, const Request& request, std::string_view tag) {
  return Reply::fixed(fmt::format("HTTP/1.1 304 Not Modified\r\nETag: \"{}\"\r\n{}\r\n{}Connection: close\r\n\r\n",
                                  tag, kImmutable, cors_lines(context, request)));
}

Reply image_reply(const ProxyContext& context, const Request& request, std::string_view content_type,
                  std::string_view tag, std::string bytes) {
  Reply reply;
  reply.head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\nETag: \"{}\"\r\n{}Connection: close\r\n\r\n",
      content_type, bytes.size(), kImmutable, tag, cors_lines(context, request));
  reply.body = std::move(bytes);
  return reply;
}

}  // namespace

bool is_plain_cover_reference(std::string_view reference) {
  if (reference.empty() || reference.find("..") != std::string_view::npos) return false;
  for (const char c : reference) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

Reply serve_cover_by_id(const ProxyContext& context, const Request& request, std::string_view reference) {
  const bool wants_thumbnail = query_param(request.query, "size") == std::optional<std::string>("thumb");
  const auto missing = [&] { return Reply::fixed(wants_thumbnail ? kNotFoundNoStore : kNotFound); };
  if (!is_plain_cover_reference(reference)) return missing();
  auto cover = context.providers.load_cover(reference, wants_thumbnail);
  if (!cover || !is_image(cover->bytes)) return missing();
  if (wants_thumbnail) return serve_static_jpeg_cover(context, request, reference, std::move(cover->bytes));

  std::string tag(reference);
  if (context.providers.resolve_cover_hash) {
    if (auto hash = context.providers.resolve_cover_hash(reference)) tag = std::move(*hash);
  }
  if (matches_if_none_match(request, tag)) return not_modified(context, request, tag);
  return image_reply(context, request, image_content_type(cover->extension), tag, std::move(cover->bytes));
}

Reply serve_static_jpeg_cover(const ProxyContext& context, const Request& request, std::string_view tag,
                              std::string bytes) {
  if (!is_image(bytes)) return Reply::fixed(kNotFound);
  if (matches_if_none_match(request, tag)) return not_modified(context, request, tag);
  return image_reply(context, request, "image/jpeg", tag, std::move(bytes));
}

Result<std::string> build_artwork_url(LanAddress& lan_address, const BoundPort& bound, std::string_view reference,
                                      std::string_view renderer_ip, std::uint16_t fallback_port) {
  auto host = local_ip_for_target(lan_address, bound, renderer_ip);
  if (!host) return std::move(host).error();
  return fmt::format("http://{}:{}/cover/{}", *host, proxy_port_for_urls(bound, fallback_port), reference);
}

void inject_cover_art_url(nlohmann::json& object, std::string_view tunnel_base) {
  if (!object.is_object()) return;
  if (const auto existing = object.find("cover_art_url");
      existing != object.end() && existing->is_string() && !existing->get<std::string>().empty()) {
    return;
  }
  const auto hash = object.find("embedded_cover_hash");
  if (hash == object.end() || !hash->is_string()) return;
  const std::string text = hash->get<std::string>();
  if (text.size() != 64) return;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return;
  }
  std::string_view base = ascii::trim(tunnel_base);
  if (const auto stream_at = base.find("/stream/"); stream_at != std::string_view::npos) base = base.substr(0, stream_at);
  while (base.ends_with('/')) base.remove_suffix(1);
  object["cover_art_url"] = fmt::format("{}/cover/{}", base, text);
}

}  // namespace corvane::proxy
