#include "upnp/control_url_checks.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ascii.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::discovery_logic {
namespace {

constexpr std::string_view kSyntheticAvTransportPath = "/MediaRenderer/AVTransport/Control";

// Host and explicit port of an absolute URL. The host is ASCII-lower-cased as a WHATWG parser
// writes it; bracketed IPv6 hosts keep their brackets.
struct ParsedUrl {
  std::string host;
  std::optional<std::uint32_t> port;
  std::string path;
};

std::optional<ParsedUrl> parse_absolute_url(std::string_view url) {
  auto components = upnp::split_url_reference(url);
  if (!components || !components->scheme || !components->authority) return std::nullopt;
  std::string_view authority = *components->authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  ParsedUrl parsed;
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parsed.host = ascii::lower(host);
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    // A WHATWG parser drops the scheme's default port: it is not "explicit" afterwards.
    const std::string scheme = ascii::lower(*components->scheme);
    const bool is_default = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!is_default) parsed.port = port;
  }
  parsed.path = components->path.empty() ? "/" : components->path;
  return parsed;
}

}  // namespace

bool control_url_host_matches_ip(std::string_view url, std::string_view ip) {
  if (url.empty() || ip.empty()) return false;
  const auto parsed = parse_absolute_url(url);
  return parsed && parsed->host == ip;
}

bool is_synthetic_avtransport_url(std::string_view url, std::string_view ip) {
  if (!control_url_host_matches_ip(url, ip)) return false;
  const auto parsed = parse_absolute_url(url);
  return parsed && parsed->path == kSyntheticAvTransportPath && parsed->port &&
         (*parsed->port == 1400 || *parsed->port == 38400);
}

}  // namespace corvane::discovery_logic
