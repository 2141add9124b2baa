#include "discovery/ssdp_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/asio_runtime.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/lan_address.hpp"
#include "discovery/byebye.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/ssdp_asio.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kSsdpSocketsTarget = "corvane_connector_core::upnp";

bool is_usable_egress(const network_interfaces::Ipv4Address& address) {
  const auto& o = address.octets;
  if (o[0] == 127) return false;
  if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (o[0] == 192 && o[1] == 0 && o[2] == 0 && o[3] < 8) return false;
  return true;
}

std::optional<std::string> trimmed_header(std::string_view text, std::string_view name) {
  const auto value = extract_header(text, name);
  if (!value) return std::nullopt;
  return std::string(ascii::trim(*value, ascii::kBlankAndLineBreaks));
}

// Written as it came from the datagram, its control bytes escaped.
std::string option_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", log_sanitizer::escape_control_bytes(*value)) : std::string("None");
}

// The datagram as text, invalid UTF-8 replaced, so header reading never meets broken bytes.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length == 2) valid = c >= 0xC2;
    if (valid && length == 3) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);
    }
    if (valid && length == 4) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      valid = c <= 0xF4 && !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string decode_datagram_text(std::string_view bytes) { return lossy_utf8(bytes); }

network_interfaces::Ipv4Address msearch_egress_address(std::string_view primary_lan) {
  const auto parsed = network_interfaces::Ipv4Address::parse(ascii::trim(primary_lan, ascii::kBlankAndLineBreaks));
  if (parsed && is_usable_egress(*parsed)) return *parsed;
  return network_interfaces::Ipv4Address{};
}

NotifyAnnouncement classify_notify(std::string_view datagram) {
  if (datagram.find("MediaRenderer") == std::string_view::npos) return NotifyAnnouncement::Ignored;
  const auto nts = extract_header(datagram, "NTS");
  const std::string nts_lower = nts ? ascii::lower(*nts) : std::string();
  if (nts_lower.find("byebye") != std::string::npos || datagram.find("ssdp:bye") != std::string_view::npos) {
    return NotifyAnnouncement::MediaRendererByebye;
  }
  if (datagram.find("ssdp:alive") != std::string_view::npos) return NotifyAnnouncement::MediaRendererAlive;
  return NotifyAnnouncement::Ignored;
}

bool is_location_on_lan(std::string_view location, const std::vector<network_interfaces::LanNetwork>& networks) {
  if (url_scheme(location) != "http") return false;
  const auto host = url_host(location);
  if (!host) return false;
  const auto address = network_interfaces::Ipv4Address::parse(*host);
  if (!address) return false;
  const auto as_number = [](const network_interfaces::Ipv4Address& a) {
    return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
           (std::uint32_t{a.octets[2]} << 8) | std::uint32_t{a.octets[3]};
  };
  const std::uint32_t host_number = as_number(*address);
  return std::any_of(networks.begin(), networks.end(), [&](const network_interfaces::LanNetwork& network) {
    if (network.prefix_length == 0 || network.prefix_length > 32) return false;
    const std::uint32_t mask = network.prefix_length == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> network.prefix_length);
    return (host_number & mask) == (as_number(network.address) & mask);
  });
}

NotifyLocationQueue::NotifyLocationQueue(std::function<void()> on_fresh) : on_fresh_(std::move(on_fresh)) {}

bool NotifyLocationQueue::push(std::string location, std::string_view source) {
  {
    std::lock_guard lock(mutex_);
    if (queued_.contains(location)) return true;
    auto& share = queued_per_source_[std::string(source)];
    if (queued_.size() >= kNotifyQueueCapacity || share >= kNotifyLocationsPerSource) {
      if (share == 0) queued_per_source_.erase(std::string(source));
      ++dropped_;
      return false;
    }
    ++share;
    queued_.insert(location);
    locations_.push_back(std::move(location));
  }
  if (on_fresh_) on_fresh_();
  return true;
}

NotifyLocationQueue::Taken NotifyLocationQueue::take_all() {
  std::lock_guard lock(mutex_);
  Taken taken{std::exchange(locations_, {}), std::exchange(dropped_, 0), std::exchange(registered_early_, 0)};
  queued_.clear();
  queued_per_source_.clear();
  return taken;
}

std::vector<std::string> NotifyLocationQueue::take_fresh() {
  std::lock_guard lock(mutex_);
  return std::exchange(locations_, {});
}

void NotifyLocationQueue::note_registered_early(std::uint32_t renderers) {
  std::lock_guard lock(mutex_);
  registered_early_ += renderers;
}

void prime_discovery_sockets() {
  CORVANE_LOG_INFO(kSsdpSocketsTarget, "[Network] priming discovery sockets (SSDP + SOOD)");
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    ::close(socket);
    return;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, std::string(kSsdpMulticastGroup).c_str(), &group.sin_addr);
  (void)::sendto(socket, kMediaRendererMsearch.data(), kMediaRendererMsearch.size(), 0,
                 reinterpret_cast<sockaddr*>(&group), sizeof(group));
  ::close(socket);
}

std::optional<udp::socket> open_discovery_listener_socket(asio::io_context& context, std::uint16_t port,
                                                          std::optional<MulticastMembership> membership) {
  const int socket = open_multicast_listener_socket(port);
  if (socket < 0) return std::nullopt;
  if (membership) {
    const auto group = network_interfaces::Ipv4Address::parse(membership->group);
    if (!group || !join_multicast_on_lan_interfaces(socket, *group, membership->label)) {
      ::close(socket);
      return std::nullopt;
    }
  }
  return finalize_udp_listener(context, socket);
}

std::optional<udp::socket> open_sood_scan_socket(asio::io_context& context,
                                                  const network_interfaces::Ipv4Address& primary) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return std::nullopt;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSoodPort);
  std::memcpy(&address.sin_addr, primary.octets.data(), 4);
  // Address reuse only, never port reuse: with SO_REUSEPORT the kernel would spread unicast
  // answers over this socket and the listener by a hash of the sender.
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(socket);
    return std::nullopt;
  }
  return finalize_udp_listener(context, socket);
}

Result<udp::socket> bind_ssdp_msearch_socket(asio::io_context& context, proxy::LanAddress& lan_address) {
  const std::string primary_lan = lan_address.primary();
  const auto egress = msearch_egress_address(primary_lan);
  boost::system::error_code error;
  udp::socket socket(context);
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::make_address_v4(egress.octets), 0), error);
  if (error) return fail(error.message());
  CORVANE_LOG_DEBUG(kSsdpSocketsTarget, "SSDP: M-SEARCH socket bound egress={}:0 primary_lan={}", egress.to_string(),
                    primary_lan);
  return socket;
}

void handle_notify_datagram(std::string_view text, std::string_view source_ip, NotifyLocationQueue& queue,
                            const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                            const std::shared_ptr<app_state_lock::AppStateLock>& state) {
  switch (classify_notify(text)) {
    case NotifyAnnouncement::MediaRendererByebye: {
      const auto usn = trimmed_header(text, "USN");
      const auto location = trimmed_header(text, "LOCATION");
      CORVANE_LOG_INFO(kSsdpSocketsTarget, "SSDP: NOTIFY byebye for MediaRenderer (USN={}, LOCATION={})", option_text(usn),
                       option_text(location));
      remove_renderer_by_ssdp_bye(emitter, state, usn, location, source_ip);
      return;
    }
    case NotifyAnnouncement::MediaRendererAlive: {
      auto location = trimmed_header(text, "LOCATION");
      if (!location || location->empty()) return;
      // A datagram is anyone's to send: only the device itself may name its description, or
      // one host could make this computer fetch from any other (or from itself), every cycle.
      if (!is_description_location_of(*location, source_ip)) {
        CORVANE_LOG_DEBUG(kSsdpSocketsTarget, "SSDP: ignoring NOTIFY from {} naming {} \u2014 not the sender's address",
                          source_ip, log_sanitizer::escape_control_bytes(*location));
        return;
      }
      queue.push(std::move(*location), source_ip);
      return;
    }
    case NotifyAnnouncement::Ignored: return;
  }
}

asio::awaitable<void> notify_listener_task(udp::socket socket, std::shared_ptr<NotifyLocationQueue> queue,
                                           std::shared_ptr<events::CorvaneEventEmitter> emitter,
                                           std::shared_ptr<app_state_lock::AppStateLock> state) {
  std::array<char, kSsdpReceiveBuffer> buffer{};
  for (;;) {
    udp::endpoint source;
    boost::system::error_code error;
    const std::size_t size =
        co_await socket.async_receive_from(asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_DEBUG(kSsdpSocketsTarget, "SSDP NOTIFY recv error: {}", error.message());
      co_await runtime::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const std::string text = lossy_utf8(std::string_view(buffer.data(), size));
    handle_notify_datagram(text, source.address().to_string(), *queue, emitter, state);
  }
}

}  // namespace corvane::upnp
