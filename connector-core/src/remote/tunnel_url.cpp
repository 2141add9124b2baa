#include "remote/tunnel_url.hpp"

#include <cstdint>
#include <cstdlib>

#include "common/ascii.hpp"
#include "proxy/port_state.hpp"

namespace corvane::tunnel {
namespace {

bool is_host_name_of_two_labels(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  if (name.find('.') == std::string_view::npos || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The byte length of the white-space code point at the start of `text`, or 0. Covers the
// Unicode White_Space set as UTF-8.
std::size_t white_space_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (text.empty()) return 0;
  const std::uint8_t first = byte(0);
  if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return 1;
  if (first == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const std::uint32_t code = ((first & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((first & 0xF0u) != 0xE0u || (byte(1) & 0xC0u) != 0x80u || (byte(2) & 0xC0u) != 0x80u) return 0;
  const bool white = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                     code == 0x202F || code == 0x205F || code == 0x3000;
  return white ? 3 : 0;
}

}  // namespace

std::string quick_tunnel_domain() {
  if (const char* value = std::getenv(kQuickTunnelDomainVariable)) {
    const std::string_view trimmed = ascii::trim(value);
    if (is_host_name_of_two_labels(trimmed)) return std::string(trimmed);
  }
  return kDefaultQuickTunnelDomain;
}

std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain) {
  const std::size_t start = line.find("https://");
  if (start == std::string_view::npos || domain.empty()) return std::nullopt;
  std::size_t end = start;
  while (end < line.size() && line[end] != '|' && white_space_length(line.substr(end)) == 0) ++end;
  const std::string_view candidate = line.substr(start, end - start);
  const std::string dotted = "." + std::string(domain);
  if (candidate.find(dotted) == std::string_view::npos) return std::nullopt;
  std::string base = proxy::normalize_tunnel_base(candidate);
  // The domain must name the host itself: a path or a part cut off with "/stream/" that holds
  // it would publish some other host as this machine's tunnel.
  if (!base.starts_with("https://")) return std::nullopt;  // "https://stream/..." is cut to "https:/"
  const std::string_view rest = std::string_view(base).substr(std::string_view("https://").size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
  if (!host.ends_with(dotted)) return std::nullopt;
  return base;
}

bool is_rate_limit_line(std::string_view line) {
  return line.find("429") != std::string_view::npos || line.find("1015") != std::string_view::npos ||
         line.find("Too Many Requests") != std::string_view::npos;
}

}  // namespace corvane::tunnel
