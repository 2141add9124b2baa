#include "playback/transport_advance_guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::transport_advance_guard {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::transport_advance_guard";

constexpr std::array<std::string_view, 10> kCredentialNames = {
    "sig", "exp", "auth", "hmac", "token", "expiry", "expires", "signature", "access_token", "authorization"};


std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// RFC 3986 section 5.2.4, as URL parsers apply it to the path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  const bool absolute = path.starts_with('/');
  std::size_t at = absolute ? 1 : 0;
  bool ends_in_directory = false;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    ends_in_directory = false;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      ends_in_directory = true;
    } else if (segment == ".") {
      ends_in_directory = true;
    } else {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (ends_in_directory && !kept.empty()) out += '/';
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, "%xx" a byte; a broken escape stays.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_credential_name(std::string_view name) {
  const auto lowered = ascii::lower(name);
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), lowered) != kCredentialNames.end();
}

std::string normalized_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto amp = query.find('&', at);
    const auto piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      auto name = form_decode(piece.substr(0, equals));
      auto value = equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
      if (!is_credential_name(name)) pairs.emplace_back(ascii::lower(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  std::stable_sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += out.empty() ? "?" : "&";
    out += name + "=" + value;
  }
  return out;
}

nlohmann::json with_context(nlohmann::json data) {
  data["ctx"] = build_info::fleet_beacon_context();
  return data;
}

std::string guard_line(std::string_view beacon, std::string_view reason, std::string_view renderer_id,
                       std::string_view state, std::uint64_t position, std::uint64_t duration,
                       std::uint64_t wall_elapsed, std::uint64_t since_play_uri) {
  return fmt::format("{} reason={} renderer={} state={} position={} duration={} wall_elapsed={} since_play_uri={}",
                     beacon, reason, renderer_id, state, position, duration, wall_elapsed, since_play_uri);
}

}  // namespace

std::optional<std::string> proxy_session_id(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  bool stream_seen = false;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!segment.empty()) {
      // Only the first segment may name the stream route.
      if (stream_seen) return ascii::lower(segment);
      if (ascii::lower(segment) != "stream") return std::nullopt;
      stream_seen = true;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::nullopt;
}

std::string normalize_stream_uri(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return ascii::lower(strip_trailing_slashes(std::string(uri)));
  const std::string scheme = ascii::lower(parsed->scheme());
  std::string out = scheme + "://";
  if (parsed->has_authority()) out += ascii::lower(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = parsed->port_number();
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
  }
  out += ascii::lower(strip_trailing_slashes(remove_dot_segments(parsed->encoded_path())));
  if (parsed->has_query()) out += normalized_query(parsed->encoded_query());
  return out;
}

bool uri_same_track(std::string_view first, std::string_view second) {
  if (first == second) return true;
  const auto a = icu::trim_white_space(first);
  const auto b = icu::trim_white_space(second);
  if (a.empty() || b.empty()) return false;
  const auto session_a = proxy_session_id(a);
  const auto session_b = proxy_session_id(b);
  if (session_a && session_b) return *session_a == *session_b;
  return normalize_stream_uri(a) == normalize_stream_uri(b);
}

std::optional<std::string> parse_set_uri_suppressed_reason(std::string_view outcome) {
  const auto at = outcome.find(kSetUriSuppressedMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = outcome.substr(at + kSetUriSuppressedMarker.size());
  rest = rest.substr(0, rest.find(kSetUriSuppressedMarker));
  rest = rest.substr(0, rest.find_first_of(": "));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string advance_guard_evidence(std::string_view tag, std::string_view renderer_id, std::string_view state,
                                   std::uint64_t position, std::uint64_t duration, std::uint64_t wall_elapsed,
                                   std::uint64_t since_play_uri) {
  return fmt::format("{} renderer={} state={} position={} duration={} wall_elapsed={} since_play_uri={}", tag,
                     renderer_id, state, position, duration, wall_elapsed, since_play_uri);
}

void emit_advance_retry(std::string_view renderer_id, std::string_view reason, std::uint32_t attempt) {
  CORVANE_LOG_WARN(kTarget, "{}", guard_line("advance_retry", reason, renderer_id, "-", 0, 0, 0, 0));
  diagnostic_log::log("warn", "transport", "advance_retry",
                      with_context({{"renderer_id", renderer_id}, {"reason", reason}, {"attempt", attempt}}));
}

void emit_advance_recovered(std::string_view renderer_id, std::string_view canonical_id, std::uint32_t attempt) {
  CORVANE_LOG_WARN(kTarget, "[AdvanceGuard] advance_recovered renderer={} canonical={} attempt={}", renderer_id,
                   canonical_id, attempt);
  diagnostic_log::log(
      "warn", "transport", "advance_recovered",
      with_context({{"renderer_id", renderer_id}, {"canonical_id", canonical_id}, {"attempt", attempt}}));
}

void emit_set_uri_suppressed(std::string_view renderer_id, std::string_view reason) {
  CORVANE_LOG_INFO(kTarget, "{}", guard_line("set_uri_suppressed", reason, renderer_id, "-", 0, 0, 0, 0));
  diagnostic_log::log("info", "transport", "set_uri_suppressed",
                      with_context({{"renderer_id", renderer_id}, {"reason", reason}}));
}

void emit_early_advance_suppressed(std::string_view renderer_id, std::string_view source, std::string_view reason,
                                   std::uint64_t wall_elapsed_ms) {
  CORVANE_LOG_INFO(kTarget, "{}",
                   guard_line("early_advance_suppressed", reason, renderer_id, source, 0, 0, wall_elapsed_ms,
                              wall_elapsed_ms));
  diagnostic_log::log("info", "transport", "early_advance_suppressed",
                      with_context({{"renderer_id", renderer_id},
                                    {"source", source},
                                    {"reason", reason},
                                    {"wall_elapsed_ms", wall_elapsed_ms}}));
}

}  // namespace corvane::transport_advance_guard
