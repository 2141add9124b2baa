#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/ascii.hpp"
#include "platform/shell.hpp"

namespace corvane::platform::shell {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::uint16_t effective_port(const Origin& origin) {
  return origin.port != 0 ? origin.port : default_port(origin.scheme);
}

// Splits "scheme://host[:port][/path]"; with `allow_wildcard` the host may begin with "*.".
Result<Origin> parse_origin_text(std::string_view text, bool allow_wildcard) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return fail("origin has no scheme: " + std::string(text));
  }
  const auto scheme = text.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) {
    return fail("origin has a bad scheme: " + std::string(text));
  }
  auto rest = text.substr(separator + 3);
  const auto path_start = rest.find('/');
  const auto authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) {
    return fail("origin carries user information: " + std::string(text));
  }
  std::string_view host = authority;
  std::uint16_t port = 0;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port_text = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        value == 0 || value > 65535) {
      return fail("origin has a bad port: " + std::string(text));
    }
    port = static_cast<std::uint16_t>(value);
  }
  auto checked_host = host;
  if (allow_wildcard && checked_host.starts_with("*.")) checked_host.remove_prefix(2);
  if (checked_host.empty() || !std::all_of(checked_host.begin(), checked_host.end(), is_host_char) ||
      checked_host.front() == '.' || checked_host.back() == '.' ||
      checked_host.find("..") != std::string_view::npos) {
    return fail("origin has a bad host: " + std::string(text));
  }
  Origin origin{ascii::lower(scheme), ascii::lower(host), port};
  if (origin.port != 0 && origin.port == default_port(origin.scheme)) origin.port = 0;
  return origin;
}

}  // namespace

Result<Origin> parse_origin(std::string_view text) { return parse_origin_text(text, false); }

Result<OriginAllowList> OriginAllowList::from_patterns(const std::vector<std::string>& patterns) {
  OriginAllowList list;
  for (const auto& text : patterns) {
    std::string_view pattern = text;
    if (pattern.ends_with("/*")) pattern.remove_suffix(2);
    auto parsed = parse_origin_text(pattern, true);
    if (!parsed) return fail("bad allowed-origin pattern: " + parsed.error().message);
    Pattern entry;
    entry.origin = std::move(parsed).value();
    if (entry.origin.host.starts_with("*.")) {
      entry.wildcard_label = true;
      entry.origin.host.erase(0, 2);
    }
    list.patterns_.push_back(std::move(entry));
  }
  return list;
}

bool OriginAllowList::allows(std::string_view origin_text) const {
  auto origin = parse_origin(origin_text);
  return origin && allows(*origin);
}

bool OriginAllowList::allows(const Origin& origin) const {
  const auto port = effective_port(origin);
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const Pattern& pattern) {
    if (pattern.origin.scheme != origin.scheme || effective_port(pattern.origin) != port) {
      return false;
    }
    if (!pattern.wildcard_label) return pattern.origin.host == origin.host;
    // "*.preview.example" admits "x.preview.example" only: one whole label, no dots in it.
    const auto& suffix = pattern.origin.host;
    if (origin.host.size() < suffix.size() + 2) return false;
    const auto label_length = origin.host.size() - suffix.size() - 1;
    return origin.host.compare(label_length + 1, suffix.size(), suffix) == 0 &&
           origin.host[label_length] == '.' &&
           origin.host.find('.') == label_length;
  });
}

}  // namespace corvane::platform::shell
