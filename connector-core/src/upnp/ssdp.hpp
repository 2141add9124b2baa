#pragma once
// SSDP header reading and the multicast socket set-up shared by the SSDP and SOOD listeners.
// Plain interface: sockets are passed as descriptors; the Asio side is in ssdp_asio.hpp.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/recent_set.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {

// The trimmed value of the first line that starts with `name` (any letter case), or nothing
// when no line starts with it or that line has no ':'. A slice of `message`.
std::optional<std::string_view> extract_header(std::string_view message, std::string_view name);

// How many device keys the skip report remembers (the most recently reported ones).
inline constexpr std::size_t kSkipWarnMemory = 512;

// The devices one program's discovery passes had to skip. Safe from any thread.
class SkipWarnings {
 public:
  SkipWarnings() : warned_(kSkipWarnMemory) {}

  // Reports a skipped device: a warning the first time a device key is seen (among the last
  // kSkipWarnMemory keys), a debug line afterwards.
  void ssdp_skip_warn_once(std::string_view device_key, std::string_view reason);

 private:
  std::mutex mutex_;  // guards warned_
  // Keys come from what peers announce, so the memory is bounded: a device forgotten among
  // many others warns once more.
  RecentSet warned_;
};

// The report the shared state keeps for its life.
SkipWarnings& skip_warnings_of(const app_state_lock::AppStateLock& state);

// Joins `group` on every LAN interface (or the system's default one when there is none).
// True when the socket is a member on at least one interface.
bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label);
bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label,
                                      const network_interfaces::InterfaceLister& lister);

// A blocking IPv4 UDP socket bound to 0.0.0.0:`port` with address reuse only. Port reuse is
// left off on purpose: on Linux, sockets sharing a port through SO_REUSEPORT split unicast
// datagrams between them, so a reply could land in a socket that does not wait for it;
// address reuse alone still lets every listener of the port receive each multicast datagram.
// -1 on failure.
int open_multicast_listener_socket(std::uint16_t port);

}  // namespace corvane::upnp
