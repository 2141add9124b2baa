#pragma once
// The SOOD subnet scan: after every discovery cycle the machine's subnets, the pinned
// addresses and the addresses the mDNS browser saw are asked for Roon Ready endpoints, and the
// answers become RAAT renderers or complete renderers known at the same address.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/network_interfaces.hpp"

namespace corvane::upnp {

struct DiscoveryContext;
struct SoodSocket;

// One endpoint that answered a SOOD query.
struct SoodDeviceInfo {
  std::string ip;
  std::string name;
  std::string model;
  std::string manufacturer;
  std::string unique_id;
  std::map<std::string, std::string> sood_fields;
  // 0 when the answer names no RAAT port.
  std::uint16_t raat_port = 0;
};

// Which senders a scan takes answers from. Anyone on the LAN can send to port 9003, and our
// own queries come back through multicast loopback: an answer counts only from an address that
// was asked or lies on one of the machine's LAN networks, and never from the machine itself.
struct SoodSenderPolicy {
  std::vector<network_interfaces::LanNetwork> lan_networks;
  std::set<std::string> own_addresses;
  // Addresses queried by unicast outside the LAN networks (pinned and mDNS addresses).
  std::set<std::string> queried_addresses;

  bool accepts(std::string_view sender) const;
};
SoodSenderPolicy system_sood_sender_policy();

// What the records of a pass or probe log as they are made.
enum class SoodReplyLog { Scan, Pinned, Announce };

// The record of one datagram from `sender`: nothing unless it is an endpoint's SOOD answer
// (magic, version 2, type "R"). `label` names the pass in the scan's log lines.
std::optional<SoodDeviceInfo> sood_record_from_reply(std::span<const std::uint8_t> datagram, std::string_view sender,
                                                     std::string_view label, SoodReplyLog log);

// "raat-" and the unique id, else the address with dots as dashes.
std::string sood_renderer_id(const SoodDeviceInfo& device);

// Fills the empty name, model and manufacturer of `device` from a get_info reply.
void extract_name_from_json(const nlohmann::json& reply, SoodDeviceInfo& device);

// "a.b.c.x" for the log lines.
std::string subnet_label(const network_interfaces::SubnetBase& subnet);

// The addresses the pinned probe asks: dotted IPv4 texts outside the primary subnet, from the
// pinned list then the mDNS addresses, each once.
std::vector<std::string> cross_subnet_targets(const std::vector<std::string>& pinned,
                                              const std::vector<std::string>& mdns_addresses,
                                              const network_interfaces::SubnetBase& primary);

// Starts each scan as a task of its own, fire and forget. While one scan it started listens,
// the next cycle's scan is not started: two scans on the shared port-9003 socket would split
// its answers. Safe from any thread.
class SoodScanStarter {
 public:
  void start(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent);

 private:
  // Set while a scan listens; shared with that scan, which clears it when it ends (even one
  // cut off by its runtime's shutdown, or one that outlives this starter).
  const std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::upnp
