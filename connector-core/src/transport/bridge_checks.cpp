#include "transport/bridge_checks.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "net/url_target.hpp"
#include "transport/local_setnext_delivery.hpp"

namespace corvane::bridge_checks {
namespace {

bool is_internal_ipv4(const in_addr& address) {
  const std::uint32_t host = ntohl(address.s_addr);
  const auto in = [&](std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (host & mask) == network;
  };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xE0000000, 4) ||
         host == 0xFFFFFFFF;
}

bool is_internal_ipv6(const in6_addr& address) {
  const auto* bytes = address.s6_addr;
  static constexpr std::array<unsigned char, 16> kZero{};
  if (std::memcmp(bytes, kZero.data(), 15) == 0 && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if ((bytes[0] & 0xFE) == 0xFC) return true;                    // unique local fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (bytes[0] == 0xFF) return true;                               // multicast
  // IPv4-mapped ::ffff:a.b.c.d
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMapped.data(), 12) == 0) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, bytes + 12, 4);
    return is_internal_ipv4(v4);
  }
  return false;
}

}  // namespace

Status check_public_https_url(std::string_view url) {
  auto target = url_target::read_url_target(url);
  if (!target && target.error().code != url_target::kNoHostCode) {
    return fail("bridge refused the stream URL: not an absolute URL");
  }
  if (!target) return fail("bridge refused the stream URL: the host is not public");
  if (target->scheme != "https") return fail("bridge refused the stream URL: only https is accepted");
  const std::string& host = target->host;
  if (url_target::is_host_only(host) || host.ends_with(".local")) {
    return fail("bridge refused the stream URL: the host is not public");
  }
  in_addr v4{};
  in6_addr v6{};
  if ((inet_pton(AF_INET, host.c_str(), &v4) == 1 && is_internal_ipv4(v4)) ||
      (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && is_internal_ipv6(v6))) {
    return fail("bridge refused the stream URL: the host is not public");
  }
  return {};
}

Status check_local_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("bridge refused the path: not absolute");
  if (path.find('\0') != std::string_view::npos) return fail("bridge refused the path: it holds a NUL byte");
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return fail("bridge refused the path: it holds . or .. segments");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::optional<std::string> queued_library_file(std::string_view command, const nlohmann::json& args) {
  if (command != "set_next_uri" || !args.is_object()) return std::nullopt;
  const auto uri = args.find("uri");
  if (uri == args.end() || !uri->is_string()) return std::nullopt;
  const auto& text = uri->get_ref<const std::string&>();
  if (!local_setnext_delivery::is_local_file_path(text)) return std::nullopt;
  return local_setnext_delivery::normalize_local_file_path(text);
}

Status check_bridge_paths(std::string_view command, const nlohmann::json& args) {
  if (!args.is_object()) return {};
  if (const auto file = queued_library_file(command, args)) {
    if (Status checked = check_local_path(*file); !checked) return checked;
  }
  for (const char* key : {"path", "filePath", "file_path"}) {
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) continue;
    if (Status checked = check_local_path(found->get<std::string>()); !checked) return checked;
  }
  return {};
}

Status check_bridge_arguments(std::string_view command, const nlohmann::json& args) {
  if (!args.is_object()) return {};
  if (!queued_library_file(command, args) && (command == "play_uri" || command == "set_next_uri")) {
    const auto uri = args.find("uri");
    if (uri == args.end() || !uri->is_string()) return fail("bridge refused the stream URL: `uri` is missing");
    if (Status checked = check_public_https_url(uri->get<std::string>()); !checked) return checked;
  }
  return check_bridge_paths(command, args);
}

}  // namespace corvane::bridge_checks
