#pragma once
// The Asio side of the discovery sockets. Include only from networking .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::proxy {
class LanAddress;
}

namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

struct MulticastMembership {
  std::string_view group;
  std::string_view label;
};

// The long-lived listener recipe: IPv4 UDP on 0.0.0.0:`port` with address reuse, joined to
// the group on the LAN interfaces when one is given, handed to the runtime. Nothing (the
// socket closed) when any step fails; logs nothing itself.
std::optional<boost::asio::ip::udp::socket> open_discovery_listener_socket(
    boost::asio::io_context& context, std::uint16_t port, std::optional<MulticastMembership> membership);

// The SOOD scan's port-9003 socket, bound to the primary address: unicast answers to that
// address reach it and not the announcement listener (bound to 0.0.0.0:9003), and it hears no
// group traffic. Nothing when it cannot be bound.
std::optional<boost::asio::ip::udp::socket> open_sood_scan_socket(boost::asio::io_context& context,
                                                                   const network_interfaces::Ipv4Address& primary);

// A cycle's M-SEARCH socket on an ephemeral port of the egress address for `lan_address`'s
// primary address; the bind error as is.
Result<boost::asio::ip::udp::socket> bind_ssdp_msearch_socket(boost::asio::io_context& context,
                                                              proxy::LanAddress& lan_address);

// Reads announcements for the life of the process: alive LOCATIONs go to the queue, a
// byebye removes the renderers it speaks for at once.
boost::asio::awaitable<void> notify_listener_task(boost::asio::ip::udp::socket socket,
                                                  std::shared_ptr<NotifyLocationQueue> queue,
                                                  std::shared_ptr<events::CorvaneEventEmitter> emitter,
                                                  std::shared_ptr<app_state_lock::AppStateLock> state);

// Handles one datagram heard on the NOTIFY socket from `source_ip`.
void handle_notify_datagram(std::string_view text, std::string_view source_ip, NotifyLocationQueue& queue,
                            const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                            const std::shared_ptr<app_state_lock::AppStateLock>& state);

}  // namespace corvane::upnp

namespace corvane::upnp {

struct SoodSocket {
  boost::asio::ip::udp::socket socket;
};

}  // namespace corvane::upnp
