#pragma once
// Turns the records of mDNS answers into browse events for one service type: an instance is
// resolved once its SRV target host has addresses, removed when its PTR goes (TTL 0). The
// tables are bounded: a LAN peer chooses how many names it announces.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/mdns_packet.hpp"

namespace corvane::mdns_browser {

struct BrowseEvent {
  enum class Kind { Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::string full_name;
  std::string host_name;
  std::vector<std::string> addresses;
};

class MdnsResolver {
 public:
  static constexpr std::size_t kMaxInstances = 64;
  static constexpr std::size_t kMaxHosts = 64;
  static constexpr std::size_t kMaxAddressesPerHost = 8;

  explicit MdnsResolver(std::string service_type);

  std::vector<BrowseEvent> accept(const MdnsMessage& message);

  // Host names of instances whose SRV is known but whose host has no address yet.
  std::vector<std::string> hosts_without_address() const;
  // Instances seen by PTR without an SRV yet.
  std::vector<std::string> instances_without_srv() const;

 private:
  struct Instance {
    std::string host;
    std::set<std::string> announced;  // addresses already given in a Resolved event
  };
  std::string service_type_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::vector<std::string>> host_addresses_;
};

}  // namespace corvane::mdns_browser
