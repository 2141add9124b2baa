#include "discovery/mdns_browser_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_runtime.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/mdns_packet.hpp"
#include "discovery/mdns_resolver.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/ssdp_asio.hpp"

namespace corvane::mdns_browser {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMdnsBrowserTaskTarget = "corvane_connector_core::mdns_browser";
constexpr std::string_view kGroup = "224.0.0.251";

bool in_network(const network_interfaces::Ipv4Address& address, const network_interfaces::LanNetwork& network) {
  if (network.prefix_length == 0 || network.prefix_length > 32) return false;
  for (std::size_t bit = 0; bit < network.prefix_length; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((address.octets[bit / 8] & mask) != (network.address.octets[bit / 8] & mask)) return false;
  }
  return true;
}

// The querier: one IPv4 socket on the mDNS port, joined to the group on the LAN interfaces the
// browser was not told to leave.
class MdnsQuerier final : public MdnsDaemon {
 public:
  MdnsQuerier(asio::io_context& context, std::uint16_t port) : context_(context), port_(port) {}

  Status disable_interface(std::string_view interface_name) override {
    disabled_.insert(std::string(interface_name));
    return {};
  }

  Status open() {
    for (const auto& candidate : network_interfaces::eligible_multicast_interface_ips()) {
      if (!disabled_.contains(candidate.interface_name)) interfaces_.push_back(candidate);
    }
    for (const auto& network : network_interfaces::enumerate_lan_ipv4_networks()) {
      const auto name = network_interfaces::interface_name_for_ipv4(network.address);
      if (!name || !disabled_.contains(*name)) links_.push_back(network);
    }
    if (interfaces_.empty()) return fail("no LAN interface for multicast");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket failed");
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port_);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return fail("cannot bind port " + std::to_string(port_));
    }
    bool joined = false;
    for (const auto& entry : interfaces_) {
      ip_mreq membership{};
      ::inet_pton(AF_INET, std::string(kGroup).c_str(), &membership.imr_multiaddr);
      std::memcpy(&membership.imr_interface, entry.address.octets.data(), 4);
      joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0 || joined;
    }
    const int ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    auto socket = upnp::finalize_udp_listener(context_, fd);
    if (!joined || !socket) {
      if (!socket) return fail("cannot hand the socket to the runtime");
      return fail("cannot join 224.0.0.251");
    }
    socket_.emplace(std::move(*socket));
    return {};
  }

  // Sends the query out of every enabled interface.
  asio::awaitable<void> send(const std::vector<std::uint8_t>& query) {
    const udp::endpoint group(asio::ip::make_address_v4(std::string(kGroup)), port_);
    for (const auto& entry : interfaces_) {
      in_addr interface_address{};
      std::memcpy(&interface_address, entry.address.octets.data(), 4);
      ::setsockopt(socket_->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                   sizeof(interface_address));
      boost::system::error_code ignored;
      co_await socket_->async_send_to(asio::buffer(query), group, asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Answers count only from a sender on one of our links (RFC 6762 section 11): anything
  // routed here from elsewhere could name addresses we would then query on every scan.
  bool is_on_link(const udp::endpoint& sender) const {
    if (!sender.address().is_v4()) return false;
    const network_interfaces::Ipv4Address address{sender.address().to_v4().to_bytes()};
    for (const auto& own : interfaces_) {
      if (own.address == address) return false;
    }
    return std::any_of(links_.begin(), links_.end(), [&](const auto& network) { return in_network(address, network); });
  }

  udp::socket& socket() { return *socket_; }

 private:
  asio::io_context& context_;
  std::uint16_t port_;
  std::set<std::string, std::less<>> disabled_;
  std::vector<network_interfaces::MulticastInterface> interfaces_;
  std::vector<network_interfaces::LanNetwork> links_;
  std::optional<udp::socket> socket_;
};

void offer_address(app_state_lock::AppStateLock& state, const std::string& address) {
  auto locked = state.lock();
  if (!locked) return;
  auto& addresses = locked.value()->mdns_cross_subnet_ips;
  if (addresses.contains(address)) return;
  if (addresses.size() >= kMaxCrossSubnetAddresses) {
    CORVANE_LOG_WARN(kMdnsBrowserTaskTarget, "[mDNS] Cross-subnet IP {} not added: {} addresses already known", address,
                     addresses.size());
    return;
  }
  addresses.insert(address);
  CORVANE_LOG_INFO(kMdnsBrowserTaskTarget, "[mDNS] Added cross-subnet IP: {}", address);
}

void handle_event(const BrowseEvent& event, std::set<std::string>& seen, app_state_lock::AppStateLock& state) {
  if (event.kind == BrowseEvent::Kind::Removed) {
    CORVANE_LOG_INFO(kMdnsBrowserTaskTarget, "[mDNS] Service removed: {}", log_sanitizer::escape_control_bytes(event.full_name));
    return;
  }
  for (const auto& address : event.addresses) {
    if (seen.contains(address)) continue;
    if (!is_acceptable_receiver_address(address)) {
      CORVANE_LOG_DEBUG(kMdnsBrowserTaskTarget, "[mDNS] Ignoring {} for {}: not a private or link-local address", address,
                        log_sanitizer::escape_control_bytes(event.full_name));
      continue;
    }
    seen.insert(address);
    CORVANE_LOG_INFO(kMdnsBrowserTaskTarget, "[mDNS] Resolved {} \u2192 {} (host: {})", log_sanitizer::escape_control_bytes(event.full_name), address,
                     log_sanitizer::escape_control_bytes(event.host_name));
    offer_address(state, address);
  }
}

asio::awaitable<void> run(std::shared_ptr<runtime::Runtime> runtime,
                          std::shared_ptr<app_state_lock::AppStateLock> state, BrowserTiming timing) {
  CORVANE_LOG_INFO(kMdnsBrowserTaskTarget, "[mDNS] Starting desktop Bonjour browser for {}", kRaopServiceType);
  MdnsQuerier querier(runtime::io_context(*runtime), timing.port);
  suppress_tunnel_interfaces(querier);
  if (auto opened = co_await runtime::spawn_blocking(*runtime, [&querier] { return querier.open(); }); !opened) {
    CORVANE_LOG_WARN(kMdnsBrowserTaskTarget, "[mDNS] Failed to create the mDNS querier: {} \u2014 cross-subnet discovery disabled",
                     opened.error().message);
    co_return;
  }
  MdnsResolver resolver{std::string(kRaopServiceType)};
  std::set<std::string> seen;
  const auto browse_query = build_mdns_query(kRaopServiceType, RecordType::Ptr);
  auto interval = std::chrono::milliseconds(1000);
  auto next_browse = Clock::now();
  auto next_follow_up = Clock::now();
  std::array<std::uint8_t, 9000> buffer{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (Clock::now() >= next_browse) {
      co_await querier.send(browse_query);
      next_browse = Clock::now() + interval;
      interval = std::min(interval * 2, timing.max_query_interval);
    }
    timer.expires_at(next_browse);
    udp::endpoint sender;
    boost::system::error_code receive_error;
    boost::system::error_code timer_error;
    auto first = co_await (querier.socket().async_receive_from(asio::buffer(buffer), sender,
                                                               asio::redirect_error(asio::use_awaitable, receive_error)) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1) continue;
    if (receive_error) {
      CORVANE_LOG_WARN(kMdnsBrowserTaskTarget, "[mDNS] Receiver error: {} \u2014 restarting in 10s", receive_error.message());
      co_await runtime::sleep_for(timing.receive_error_pause);
      continue;
    }
    if (!querier.is_on_link(sender)) continue;
    auto message = parse_mdns_packet(std::span<const std::uint8_t>(buffer.data(), std::get<0>(first)));
    if (!message) continue;
    for (const auto& event : resolver.accept(*message)) handle_event(event, seen, *state);
    // Ask for what the answers left open, at most once a second.
    if (Clock::now() < next_follow_up) continue;
    const auto hosts = resolver.hosts_without_address();
    const auto instances = resolver.instances_without_srv();
    if (hosts.empty() && instances.empty()) continue;
    next_follow_up = Clock::now() + std::chrono::seconds(1);
    for (const auto& host : hosts) co_await querier.send(build_mdns_query(host, RecordType::A));
    for (const auto& instance : instances) co_await querier.send(build_mdns_query(instance, RecordType::Any));
  }
}

}  // namespace

bool is_acceptable_receiver_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // Unique local fc00::/7 and link-local fe80::/10.
    return (v6.s6_addr[0] & 0xfe) == 0xfc || (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80);
  }
  return false;
}

void start_browser(const std::shared_ptr<runtime::Runtime>& runtime,
                   const std::shared_ptr<app_state_lock::AppStateLock>& state, BrowserTiming timing) {
  runtime::spawn(*runtime, "mdns-browser", [runtime, state, timing]() { return run(runtime, state, timing); });
}

}  // namespace corvane::mdns_browser
