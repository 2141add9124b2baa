#include "remote/tunnel_url.hpp"

#include <cstdint>
#include <cstdlib>

#include "common/ascii.hpp"
#include "logging/log_sanitizer.hpp"
#include "net/http_status.hpp"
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

// One DNS label of letters, digits and "-".
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (const char c : label) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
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

// `code` written whole right after `field` (its value quoted or not): "status_code=\"429 ..."
// counts, a port, id or byte count that merely holds the digits does not.
bool has_code_after(std::string_view line, std::string_view field, std::string_view code) {
  for (auto at = line.find(field); at != std::string_view::npos; at = line.find(field, at + 1)) {
    std::string_view value = line.substr(at + field.size());
    if (value.starts_with('"')) value.remove_prefix(1);
    if (value.starts_with(code) && (value.size() == code.size() || !ascii::is_digit(value[code.size()]))) return true;
  }
  return false;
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
  // "https://stream/..." is cut to "https:/".
  constexpr std::string_view kScheme = "https://";
  if (base.size() < kScheme.size() + dotted.size() || !base.starts_with(kScheme) || !base.ends_with(dotted)) {
    return std::nullopt;
  }
  const std::string_view label =
      std::string_view(base).substr(kScheme.size(), base.size() - kScheme.size() - dotted.size());
  if (!is_host_label(label)) return std::nullopt;
  return base;
}

std::string loggable_client_line(std::string_view line) {
  return log_sanitizer::escape_control_bytes(log_sanitizer::redact_stream_secrets(line));
}

bool is_rate_limit_line(std::string_view line) {
  return line.find(http_status::reason_phrase(429)) != std::string_view::npos ||
         has_code_after(line, "status_code=", "429") || has_code_after(line, "error code: ", "1015");
}

}  // namespace corvane::tunnel
