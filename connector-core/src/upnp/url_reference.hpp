#pragma once
// URL references as device descriptions write them, resolved against the description's own
// location (RFC 3986, section 5), and the host part that the LAN-peer checks compare.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::upnp {

// The five components of a URI reference (RFC 3986, appendix B); absent ones are nothing.
struct UrlComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when the text holds characters a URI cannot carry (blanks, controls, non-ASCII,
// quotes, angle brackets, a '%' not followed by two hex digits).
std::optional<UrlComponents> split_url_reference(std::string_view text);
std::string join_url_components(const UrlComponents& components);

// `reference` resolved against the absolute URL `base`; nothing when either is unusable.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// Lower-cased scheme of an absolute URL ("http"), or nothing.
std::optional<std::string> url_scheme(std::string_view url);
// The host of an absolute URL without brackets, user information or port ("192.168.1.5",
// "::1"); nothing when the URL has no authority or an empty host.
std::optional<std::string> url_host(std::string_view url);

// Whether two host texts name the same host (ASCII case ignored).
bool same_host(std::string_view a, std::string_view b);

// Where a plain http request for a URL goes, as the request is written.
struct HttpRequestTarget {
  // An IPv4 or IPv6 address literal, without brackets.
  std::string address;
  std::uint16_t port = 80;
  // The Host header's value: the host as written in the URL, then ":port" unless it is 80.
  std::string host_header;
  // The path ("/" when empty) and the query.
  std::string target;

  bool operator==(const HttpRequestTarget&) const = default;
};

// Nothing when `url` is not an absolute URL that reads, its port is not 1 to 65535, or its host
// is a name to be looked up rather than an address.
std::optional<HttpRequestTarget> http_request_target(std::string_view url);

}  // namespace corvane::upnp
