#include "upnp/ssdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/ascii.hpp"
#include "common/net_errors.hpp"
#include "common/recent_set.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kSsdpTarget = "corvane_connector_core::upnp";

in_addr to_in_addr(const network_interfaces::Ipv4Address& address) {
  in_addr result{};
  std::memcpy(&result.s_addr, address.octets.data(), 4);
  return result;
}

int join_on(int socket, const network_interfaces::Ipv4Address& group, const network_interfaces::Ipv4Address& local) {
  ip_mreq request{};
  request.imr_multiaddr = to_in_addr(group);
  request.imr_interface = to_in_addr(local);
  return ::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string_view> extract_header(std::string_view message, std::string_view name) {
  while (!message.empty()) {
    const auto end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!ascii::istarts_with(line, name)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return ascii::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

SkipWarnings& skip_warnings_of(const app_state_lock::AppStateLock& state) { return state.part<SkipWarnings>(); }

void SkipWarnings::ssdp_skip_warn_once(std::string_view device_key, std::string_view reason) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = warned_.insert(device_key);
  }
  if (first) {
    CORVANE_LOG_WARN(kSsdpTarget, "SSDP: Skipping device at {}: {}", log_sanitizer::escape_control_bytes(device_key),
                     log_sanitizer::escape_control_bytes(reason));
  } else {
    CORVANE_LOG_DEBUG(kSsdpTarget, "SSDP: Skipping device at {}: {}", log_sanitizer::escape_control_bytes(device_key),
                      log_sanitizer::escape_control_bytes(reason));
  }
}

bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label, const network_interfaces::InterfaceLister& lister) {
  const auto interfaces = network_interfaces::eligible_multicast_interface_ips(lister);
  if (interfaces.empty()) {
    CORVANE_LOG_WARN(kSsdpTarget, "{}: no eligible LAN interfaces for multicast join — falling back to OS default",
                     label);
    return join_on(socket, group, network_interfaces::Ipv4Address{}) == 0;
  }
  int joined = 0;
  for (const auto& entry : interfaces) {
    const int error = join_on(socket, group, entry.address);
    if (error == 0) {
      ++joined;
      CORVANE_LOG_INFO(kSsdpTarget, "{}: joined multicast {} on {} ({})", label, group.to_string(),
                       entry.address.to_string(), entry.interface_name);
    } else {
      CORVANE_LOG_WARN(kSsdpTarget, "{}: multicast join on {} ({}) failed: {}", label, entry.address.to_string(),
                       entry.interface_name, net_errors::io_error_text(error));
    }
  }
  if (joined > 0) {
    CORVANE_LOG_INFO(kSsdpTarget, "{}: multicast listening on {} LAN interface(s)", label, joined);
  } else {
    CORVANE_LOG_WARN(kSsdpTarget, "{}: all per-interface multicast joins failed", label);
  }
  return joined > 0;
}

bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label) {
  return join_multicast_on_lan_interfaces(socket, group, label, &network_interfaces::list_system_interfaces);
}

int open_multicast_listener_socket(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

}  // namespace corvane::upnp
