#include "discovery/manual_probe_log.hpp"

#include <charconv>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::upnp {
namespace {
constexpr std::string_view kManualProbeLogTarget = "corvane_connector_core::upnp";
}

void log_manual_probe_attempt(std::string_view ip, std::uint16_t port, std::string_view path,
                              std::string_view outcome, std::string_view detail) {
  const std::string suffix = detail.empty() ? std::string() : fmt::format(" detail={}", detail);
  CORVANE_LOG_INFO(kManualProbeLogTarget, "[discovery] manual_probe ip={} port={} path={} outcome={}{}", ip, port, path, outcome,
                   suffix);
}

std::pair<std::uint16_t, std::string> parse_probe_url_parts(std::string_view url) {
  std::pair<std::uint16_t, std::string> parts{80, "/"};
  const auto components = split_url_reference(url);
  if (!components) return parts;
  if (!components->path.empty()) parts.second = components->path;
  if (components->authority) {
    const std::string_view authority = *components->authority;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::uint16_t port = 0;
      const auto digits = authority.substr(colon + 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (error == std::errc() && end == digits.data() + digits.size()) parts.first = port;
    }
  }
  return parts;
}

}  // namespace corvane::upnp
