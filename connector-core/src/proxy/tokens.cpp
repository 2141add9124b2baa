#include "proxy/tokens.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/hash.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/port_state.hpp"

namespace corvane::proxy {
namespace {

std::uint64_t unix_now(const time::Clock& clock) {
  const auto seconds = time::unix_seconds(clock.now_system());
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

struct UrlParts {
  std::string_view host;  // as written, brackets kept
  std::string_view path;
};

// Enough of URL parsing for our own stream URLs: scheme, optional authority, path.
std::optional<UrlParts> split_url(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string scheme = ascii::lower(url.substr(0, colon));
  const bool is_special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                          scheme == "ftp" || scheme == "file";
  std::string_view rest = url.substr(colon + 1);
  UrlParts parts;
  const bool has_authority = rest.starts_with("//") || (is_special && scheme != "file");
  if (has_authority) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = authority.substr(0, close + 1);
    } else {
      parts.host = authority.substr(0, authority.find(':'));
    }
    if (parts.host.empty() && is_special && scheme != "file") return std::nullopt;
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

}  // namespace

std::string generate_token(std::span<const std::uint8_t> secret, std::string_view session_id,
                           std::uint64_t expiry) {
  const std::string message = fmt::format("{}:{}", session_id, expiry);
  const std::string_view key(reinterpret_cast<const char*>(secret.data()), secret.size());
  const auto digest = hash::hmac_sha256(key, message);
  return hash::to_hex(digest);
}

std::string generate_token(std::string_view session_id, std::uint64_t expiry) {
  return generate_token(proxy_secret(), session_id, expiry);
}

std::string sign_url(std::string_view base_url, std::string_view session_id, const time::Clock& clock) {
  const std::uint64_t expiry = unix_now(clock) + kStreamUrlLifetimeSeconds;
  return fmt::format("{}/{}/{}", base_url, generate_token(session_id, expiry), expiry);
}

std::optional<std::uint64_t> parse_expiry(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool validate_token(std::span<const std::uint8_t> secret, std::string_view session_id,
                    std::string_view expiry_text, std::string_view token, const time::Clock& clock) {
  const auto expiry = parse_expiry(expiry_text);
  if (!expiry) return false;
  const std::uint64_t now = unix_now(clock);
  if (now > *expiry) {
    log_line(LogLevel::warn, fmt::format("[Proxy] token expired for session {} (now={}, exp={})", session_id,
                                         now, *expiry));
    return false;
  }
  const std::string expected = generate_token(secret, session_id, *expiry);
  if (token.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(expected[i] ^ token[i]);
  }
  if (difference != 0) {
    log_line(LogLevel::warn, fmt::format("[Proxy] invalid HMAC token for session {}", session_id));
    return false;
  }
  return true;
}

bool validate_token(std::string_view session_id, std::string_view expiry_text, std::string_view token,
                    const time::Clock& clock) {
  return validate_token(proxy_secret(), session_id, expiry_text, token, clock);
}

std::optional<std::string> session_id_from_stream_url(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string_view path = parts->path;
  bool stream_seen = false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (!stream_seen) {
      if (piece != "stream") return std::nullopt;
      stream_seen = true;
      continue;
    }
    return std::string(piece);
  }
  return std::nullopt;
}

std::optional<std::string> signed_stream_session(std::string_view url, const time::Clock& clock) {
  const auto parts = split_url(url);
  if (!parts) return std::nullopt;
  std::string_view path = parts->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with("stream/")) return std::nullopt;
  path.remove_prefix(7);
  const auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view session_id = path.substr(0, first);
  const std::string_view token = path.substr(first + 1, second - first - 1);
  const std::string_view expiry = path.substr(second + 1);
  if (session_id.empty() || !validate_token(session_id, expiry, token, clock)) return std::nullopt;
  return std::string(session_id);
}

std::optional<std::string> stream_url_host(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  return ascii::lower(parts->host);
}

std::string session_id_prefix(std::string_view session_id) {
  if (session_id.size() <= 8) return std::string(session_id);
  std::size_t end = 8;
  // Step back over UTF-8 continuation bytes so no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(session_id[end]) & 0xC0) == 0x80) --end;
  return std::string(session_id.substr(0, end));
}

}  // namespace corvane::proxy
