#include "net/url_target.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/ascii.hpp"
#include "lib/curl/url.hpp"
#include "lib/icu/idna.hpp"
#include "net/address_scope.hpp"

namespace corvane::url_target {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// IPv6 literals in one spelling ("::ffff:7f00:1" is "::ffff:127.0.0.1"), names lower-case.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) == 1 &&
        ::inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
      return text;
    }
    return ascii::lower(literal);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::lower(host);
}

}  // namespace

Result<UrlTarget> read_url_target(std::string_view url) {
  // Browsers and many HTTP clients read "\" as "/", libcurl does not: "http://127.0.0.1\@cdn/"
  // would be judged by one host and fetched from another.
  if (url.find('\\') != std::string_view::npos) return fail("invalid url: a backslash in the URL");
  auto parts = curl::parse_url(url);
  if (!parts) return std::move(parts).error();
  std::string host = parts->host;
  // Renderers map such a name as IDNA does: "１２７．０．０．１" is 127.0.0.1 to them.
  if (!is_ascii(host)) {
    auto mapped = icu::host_to_ascii(host);
    if (!mapped) return fail("invalid url: " + mapped.error().message);
    host = std::move(*mapped);
  }
  UrlTarget target{std::move(parts->scheme), bare_host(host), parts->port};
  if (target.host.empty()) return fail("no host", std::string(kNoHostCode));
  // A host that changed above is read again, so that a numeric one is judged in dotted form:
  // "0x7f.1." is 127.0.0.1 to clients that drop the dot, as resolvers do.
  if (host != parts->host || host.ends_with('.')) {
    auto again = curl::parse_url("http://" + target.host + "/");
    if (!again) return std::move(again).error();
    target.host = bare_host(again->host);
  }
  return target;
}

bool is_host_only(std::string_view host) {
  const std::string lower = ascii::lower(host);
  return lower == "localhost" || lower.ends_with(".localhost") ||
         address_scope::is_loopback_link_local_or_unspecified(lower);
}

}  // namespace corvane::url_target
