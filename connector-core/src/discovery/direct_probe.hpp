#pragma once
// Asking every host of the local /24 directly for a device description, for renderers that
// do not answer SSDP. Runs while the registry is empty (the aggressive discovery profile).

#include <string>
#include <unordered_set>
#include <vector>

#include "discovery/discovery_probes.hpp"
#include "discovery/discovery_rejection_log.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::upnp {

struct DiscoveryContext;

// The descriptor candidates whose path is "/description.xml" or "/xml/device_description.xml".
std::vector<discovery_probes::DescriptorProbe> direct_probe_candidates();

// Hosts 1 to 254 of the local address's /24, without the local address and the addresses of
// registered renderers, in ascending order.
std::vector<std::string> direct_probe_hosts(const network_interfaces::Ipv4Address& local,
                                            const std::unordered_set<std::string>& registered_ips);

// Starts one run as a task: waits 2 seconds, probes every candidate of every host under the
// 800 ms limit and registers the renderers whose descriptions are accepted.
void start_direct_description_probe(const DiscoveryContext& context,
                                    discovery_rejection_log::SharedRejectionSummary summary);

}  // namespace corvane::upnp
