#include "covers/cover_download.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "net/http_status.hpp"
#include "net/ip_address.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::cover_download {
namespace {

constexpr std::string_view kUserAgent = "CorvaneConnector/1.0 (+https://corvane.app)";

bool is_test_origin(const boost::urls::url_view& url, const CoverFetchFence& fence) {
  if (!fence.test_origin) return false;
  const std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
  return origin == *fence.test_origin;
}

bool is_public_v4(std::uint32_t host_order) {
  const auto in = [&](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (host_order & mask) == (net & mask);
  };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) ||
           in(0xC6120000, 15) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

bool is_public_v6(const in6_addr& address) {
  const std::uint8_t* b = address.s6_addr;
  static const std::uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  const std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped_prefix, 12) == 0) {
    return is_public_v4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                 // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link local fe80::/10
  if (b[0] == 0xFF) return false;                           // multicast
  return true;
}

bool is_public(const ip_address::IpAddress& address) {
  in6_addr raw{};
  std::memcpy(raw.s6_addr, address.bytes.data(), address.bytes.size());
  return is_public_v6(raw);
}

Error refused_host(std::string_view host) {
  return Error(fmt::format("cover url refused: {} is a local or private address", host), "cover_refused");
}

// Every address must be public and none this computer's own: a public address of its own
// reaches its own services as its loopback would.
Status check_cover_addresses(std::string_view host, const std::vector<ip_address::IpAddress>& addresses) {
  const auto own = network_interfaces::list_every_system_address();
  if (!own) return Error(fmt::format("cover url refused: {}: this computer's own addresses could not be listed", host),
                         "cover_refused");
  for (const auto& address : addresses) {
    if (!is_public(address) || std::find(own->begin(), own->end(), address) != own->end()) return refused_host(host);
  }
  return {};
}

Status check_host_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) return Error("cover fetch: dns error: " + std::string(::gai_strerror(rc)));
  std::vector<ip_address::IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (const auto address = ip_address::from_socket_address(entry->ai_addr)) addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  return check_cover_addresses(host, addresses);
}

// What can be told of an address before anything is resolved: http or https (or the fence's
// test origin) and a host. Gives the host to judge the connection by, or nothing for the test
// origin, which is let through.
Result<std::optional<std::string>> check_cover_url_form(std::string_view text, const CoverFetchFence& fence) {
  auto parsed = boost::urls::parse_absolute_uri(ascii::trim(text));
  if (!parsed) return Error("cover url refused: invalid url");
  if (is_test_origin(*parsed, fence)) return std::optional<std::string>();
  if (!ascii::iequals(parsed->scheme(), "https") && !ascii::iequals(parsed->scheme(), "http")) {
    return Error("cover url refused: only http and https addresses are fetched");
  }
  std::string host = parsed->host_address();
  if (host.empty()) return Error("cover url refused: no host");
  return std::optional<std::string>(std::move(host));
}

std::string mime_of(const HttpResponse& response) {
  const auto header = response.header("Content-Type");
  if (!header) return "image/jpeg";
  for (const char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "image/jpeg";
  }
  const auto semicolon = header->find(';');
  return std::string(semicolon == std::string_view::npos ? *header : header->substr(0, semicolon));
}

// `judged_host`: the connection must go to a public address not this computer's own, judged as
// it is connected so that no second resolution of the name decides it.
Result<HttpResponse> fetch_once(const std::string& url, std::size_t max_bytes,
                                const std::optional<std::string>& judged_host) {
  HttpRequest request;
  if (judged_host) {
    request.judge_connection = [host = *judged_host](const HttpConnectTarget& target) -> Status {
      const auto address = ip_address::parse(target.address);
      if (!address) return refused_host(host);
      return check_cover_addresses(host, {*address});
    };
  }
  request.url = url;
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.total_timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(5);
  request.max_redirects = 0;
  request.max_response_bytes = max_bytes;
  return HttpClient().send(std::move(request));
}

}  // namespace

Status check_cover_url(std::string_view text) { return check_cover_url(text, CoverFetchFence{}); }

Status check_cover_url(std::string_view text, const CoverFetchFence& fence) {
  auto host = check_cover_url_form(text, fence);
  if (!host) return std::move(host).error();
  if (!*host) return {};
  return check_host_addresses(**host);
}

Result<DownloadedCover> download_cover_image(std::string_view url_text) {
  return download_cover_image(url_text, kMaxCoverBytes, CoverFetchFence{});
}

Result<DownloadedCover> download_cover_image(std::string_view url_text, std::size_t max_bytes,
                                             const CoverFetchFence& fence) {
  max_bytes = std::min(max_bytes, kMaxCoverBytes);
  std::string url(ascii::trim(url_text));
  for (int hop = 0;; ++hop) {
    auto judged_host = check_cover_url_form(url, fence);
    if (!judged_host) return std::move(judged_host).error();
    auto response = fetch_once(url, max_bytes, *judged_host);
    if (!response && response.error().code == "cover_refused") return std::move(response).error();
    if (!response) return Error("cover fetch: " + response.error().message);
    if (response->status >= 300 && response->status < 400) {
      const auto location = response->header("Location");
      if (!location || hop >= kMaxRedirects) return Error(fmt::format("cover HTTP {} without a usable redirect", response->status));
      auto base = boost::urls::parse_absolute_uri(url);
      auto reference = boost::urls::parse_uri_reference(*location);
      if (!base || !reference) return Error("cover fetch: invalid redirect location");
      boost::urls::url next;
      if (auto resolved = boost::urls::resolve(*base, *reference, next); !resolved) {
        return Error("cover fetch: invalid redirect location");
      }
      url = std::string(next.buffer());
      continue;
    }
    if (!response->is_success()) {
      return Error(fmt::format("cover HTTP {} {}", response->status, http_status::reason_phrase(response->status)));
    }
    std::string mime = mime_of(*response);
    if (!ascii::istarts_with(ascii::trim(mime), "image/")) return Error("cover response is not an image: " + mime);
    if (response->body.empty()) return Error("empty cover response");
    return DownloadedCover{std::move(response->body), std::move(mime)};
  }
}

Result<DownloadedCover> download_cover_image_blocking(std::string_view url) { return download_cover_image(url); }

}  // namespace corvane::cover_download
