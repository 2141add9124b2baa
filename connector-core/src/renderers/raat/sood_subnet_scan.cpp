// The probing half of the SOOD scan: targets, sweeps, the pinned probe and the reading of
// answers.
#include <array>
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/asio_runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "logging/logging.hpp"
#include "net/neighbour_table.hpp"
#include "renderers/raat/sood_datagram.hpp"
#include "discovery/sood_query.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using network_interfaces::Ipv4Address;
using network_interfaces::SubnetBase;

constexpr std::string_view kSoodSubnetScanTarget = "corvane_connector_core::upnp";
constexpr std::size_t kReceiveBuffer = 4096;

SubnetBase subnet_of(const Ipv4Address& address) {
  return {address.octets[0], address.octets[1], address.octets[2]};
}

udp::endpoint sood_endpoint(const Ipv4Address& address) {
  return {asio::ip::make_address_v4(address.octets), raat::kSoodPort};
}

// Reads datagrams until `deadline`, a time-out or a receive error; each accepted answer goes
// through the reply rules.
asio::awaitable<std::vector<SoodDeviceInfo>> read_answers(udp::socket& socket, Clock::time_point deadline,
                                                          const SoodSenderPolicy& policy, std::string_view label,
                                                          SoodReplyLog log) {
  std::vector<SoodDeviceInfo> records;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  asio::steady_timer timer(socket.get_executor());
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint source;
    boost::system::error_code receive_error;
    boost::system::error_code timer_error;
    auto first = co_await (
        socket.async_receive_from(asio::buffer(buffer), source, asio::redirect_error(asio::use_awaitable, receive_error)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1 || receive_error) break;
    const auto sender = source.address().is_v4() ? source.address().to_v4().to_string() : std::string();
    if (!policy.accepts(sender)) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), std::get<0>(first));
    if (auto record = sood_record_from_reply(datagram, sender, label, log)) records.push_back(std::move(*record));
  }
  co_return records;
}

std::optional<udp::socket> bind_ephemeral(asio::any_io_executor executor, std::string* error_text = nullptr) {
  boost::system::error_code error;
  udp::socket socket(executor);
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) {
    if (error_text) *error_text = error.message();
    return std::nullopt;
  }
  return socket;
}

// The persistent socket serves a pass only while it is bound to the present primary address.
bool persistent_usable(const std::shared_ptr<SoodSocket>& persistent, const Ipv4Address& primary) {
  if (!persistent) return false;
  boost::system::error_code error;
  const auto local = persistent->socket.local_endpoint(error);
  return !error && local.address().is_v4() && local.address().to_v4().to_bytes() == primary.octets;
}

}  // namespace

asio::awaitable<std::optional<std::vector<SoodDeviceInfo>>> sood_scan_pass(
    std::vector<std::uint8_t> query, SubnetBase subnet, std::shared_ptr<SoodSocket> shared, Ipv4Address skip,
    SoodSenderPolicy policy, std::chrono::milliseconds window, std::unordered_set<std::string> absent) {
  std::optional<udp::socket> own;
  udp::socket* socket = nullptr;
  std::string_view label = "port 9003";
  if (shared) {
    socket = &shared->socket;
  } else {
    own = bind_ephemeral(co_await asio::this_coro::executor);
    if (!own) co_return std::nullopt;
    socket = &*own;
    label = "ephemeral";
  }
  boost::system::error_code ignored;
  const auto group = Ipv4Address::parse(raat::kSoodMulticastGroup);
  co_await socket->async_send_to(asio::buffer(query), sood_endpoint(*group), asio::redirect_error(asio::use_awaitable, ignored));
  for (int host = 1; host <= 254; ++host) {
    const Ipv4Address target{{subnet[0], subnet[1], subnet[2], static_cast<std::uint8_t>(host)}};
    if (target == skip || absent.contains(target.to_string())) continue;
    co_await socket->async_send_to(asio::buffer(query), sood_endpoint(target),
                                   asio::redirect_error(asio::use_awaitable, ignored));
  }
  CORVANE_LOG_DEBUG(kSoodSubnetScanTarget, "SOOD scan ({}): multicast + 254 unicast probes sent, listening...", label);
  auto records = co_await read_answers(*socket, Clock::now() + window, policy, label, SoodReplyLog::Scan);
  if (!records.empty()) CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan ({}): {} device(s) responded", label, records.size());
  co_return records;
}

asio::awaitable<std::vector<SoodDeviceInfo>> sood_probe_pinned(std::vector<std::string> addresses,
                                                               std::shared_ptr<SoodSocket> shared,
                                                               std::chrono::milliseconds window) {
  const auto query = raat::build_sood_query();
  std::optional<udp::socket> own;
  udp::socket* socket = nullptr;
  if (shared) {
    socket = &shared->socket;
  } else {
    std::string error;
    own = bind_ephemeral(co_await asio::this_coro::executor, &error);
    if (!own) {
      CORVANE_LOG_WARN(kSoodSubnetScanTarget, "SOOD pinned probe: failed to bind socket: {}", error);
      co_return std::vector<SoodDeviceInfo>{};
    }
    socket = &*own;
  }
  SoodSenderPolicy policy;
  for (const auto& text : addresses) {
    const auto address = Ipv4Address::parse(text);
    if (!address) continue;
    boost::system::error_code ignored;
    co_await socket->async_send_to(asio::buffer(query), sood_endpoint(*address),
                                   asio::redirect_error(asio::use_awaitable, ignored));
    policy.queried_addresses.insert(address->to_string());
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD pinned probe: sent to {}", address->to_string());
  }
  auto records = co_await read_answers(*socket, Clock::now() + window, policy, "pinned", SoodReplyLog::Pinned);
  if (records.empty()) {
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD pinned probe: no responses from pinned IPs");
  } else {
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD pinned probe: {} device(s) responded", records.size());
  }
  co_return records;
}

asio::awaitable<void> sood_subnet_scan(DiscoveryContext context, std::shared_ptr<SoodSocket> persistent) {
  const auto primary = co_await runtime::spawn_blocking(
      *context.runtime, [] { return network_interfaces::local_ipv4_via_default_route(); });
  if (!primary) {
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan: could not determine local IP \u2014 skipping");
    co_return;
  }
  const SubnetBase primary_subnet = subnet_of(*primary);
  auto policy = co_await runtime::spawn_blocking(*context.runtime, [] { return system_sood_sender_policy(); });
  policy.own_addresses.insert(primary->to_string());
  const auto lan_addresses =
      co_await runtime::spawn_blocking(*context.runtime, [] { return network_interfaces::enumerate_lan_ipv4_addrs(); });
  std::vector<Ipv4Address> extra;
  std::vector<std::string> extra_labels;
  for (const auto& address : lan_addresses) {
    if (subnet_of(address) == primary_subnet) continue;
    extra.push_back(address);
    extra_labels.push_back(subnet_label(subnet_of(address)));
  }
  if (!extra.empty()) {
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan: found {} additional subnet(s) beyond primary: {}", extra.size(),
                     fmt::format("{}", extra_labels));
  }
  CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan: probing {}.{}.{}.1-254 for network players...", primary_subnet[0],
                   primary_subnet[1], primary_subnet[2]);

  std::set<std::string> known;
  {
    auto locked = context.state->lock();
    if (!locked) co_return;
    for (const auto& [id, r] : locked.value()->renderers) known.insert(r.ip);
  }
  const auto query = raat::build_sood_query();
  const auto pass_a_socket = persistent_usable(persistent, *primary) ? persistent : nullptr;
  const auto window = context.timing.sood_window;
  // Discovery's searches asked the link for every host seconds ago: what it could not find
  // there is not asked again.
  const auto absent = neighbour_table::absent_hosts_of(*context.state).read();
  auto [pass_a, pass_b] = co_await (sood_scan_pass(query, primary_subnet, pass_a_socket, *primary, policy, window, absent) &&
                                    sood_scan_pass(query, primary_subnet, nullptr, *primary, policy, window, absent));

  std::vector<SoodDeviceInfo> records;
  const auto append = [&records](std::vector<SoodDeviceInfo>& more) {
    for (auto& record : more) records.push_back(std::move(record));
  };
  if (pass_a) append(*pass_a);
  if (pass_b) append(*pass_b);
  for (const auto& address : extra) {
    const auto subnet = subnet_of(address);
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan: extra subnet {}.{}.{}.1-254", subnet[0], subnet[1], subnet[2]);
    auto found = co_await sood_scan_pass(query, subnet, nullptr, Ipv4Address{{subnet[0], subnet[1], subnet[2], 1}},
                                         policy, window, absent);
    if (found) append(*found);
  }

  // Named, not a temporary in the co_await: GCC frees a capturing temporary there too early.
  auto load_pinned = [directory = context.state->device_dir()] { return state::load_pinned_ips(directory); };
  const auto pinned = co_await runtime::spawn_blocking(*context.runtime, std::move(load_pinned));
  std::vector<std::string> mdns;
  {
    auto locked = context.state->lock();
    if (!locked) co_return;
    mdns.assign(locked.value()->mdns_cross_subnet_ips.begin(), locked.value()->mdns_cross_subnet_ips.end());
  }
  const auto targets = cross_subnet_targets(pinned, mdns, primary_subnet);
  if (!targets.empty()) {
    CORVANE_LOG_INFO(kSoodSubnetScanTarget, "SOOD scan: probing {} cross-subnet IP(s) (pinned + mDNS): {}", targets.size(),
                     fmt::format("{}", targets));
    auto found = co_await sood_probe_pinned(targets, pass_a_socket, window);
    append(found);
  }
  co_await register_sood_results(context, std::move(records), std::move(known));
}

void SoodScanStarter::start(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent) {
  if (running_->exchange(true)) {
    CORVANE_LOG_DEBUG(kSoodSubnetScanTarget, "SOOD scan: previous scan still listening \u2014 not starting another");
    return;
  }
  runtime::spawn(*context.runtime, "sood-subnet-scan",
                 [context, persistent = std::move(persistent), running = running_]() -> asio::awaitable<void> {
                   struct Release {
                     std::atomic<bool>& running;
                     ~Release() { running.store(false); }
                   } release{*running};
                   co_await sood_subnet_scan(context, persistent);
                 });
}

}  // namespace corvane::upnp
