#pragma once
// The Asio side of the SOOD scan. Include only from networking .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "renderers/raat/sood_subnet_scan.hpp"

namespace corvane::upnp {

// Queries the group and hosts 1..254 of `subnet` but `skip` and the `absent` ones (hosts the
// kernel asked the link for in vain, which nothing sent could reach), then reads answers for
// `window`. Nothing when no socket could be bound.
boost::asio::awaitable<std::optional<std::vector<SoodDeviceInfo>>> sood_scan_pass(
    std::vector<std::uint8_t> query, network_interfaces::SubnetBase subnet, std::shared_ptr<SoodSocket> socket,
    network_interfaces::Ipv4Address skip, SoodSenderPolicy policy, std::chrono::milliseconds window,
    std::unordered_set<std::string> absent = {});

// Queries each address by unicast and reads answers for `window`; only the queried addresses
// may answer.
boost::asio::awaitable<std::vector<SoodDeviceInfo>> sood_probe_pinned(
    std::vector<std::string> addresses, std::shared_ptr<SoodSocket> socket, std::chrono::milliseconds window);

// The second half of the scan: merge, backfill, naming, registration, re-probes, completion.
boost::asio::awaitable<void> register_sood_results(DiscoveryContext context, std::vector<SoodDeviceInfo> records,
                                                   std::set<std::string> known_addresses);

// The whole scan.
boost::asio::awaitable<void> sood_subnet_scan(DiscoveryContext context, std::shared_ptr<SoodSocket> persistent);

}  // namespace corvane::upnp
