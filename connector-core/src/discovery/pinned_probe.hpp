#pragma once
// The probe of the addresses the user pinned: a unicast M-SEARCH to each pinned address no
// renderer holds yet, and registration of the first device there whose description is
// accepted. Started detached after every discovery cycle.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane::upnp {

struct DiscoveryContext;

// The M-SEARCH for one pinned address; Host names the device itself.
std::string pinned_probe_message(std::string_view address);

// The pinned addresses not among the registered ones, in pinned order, repeats kept.
std::vector<std::string> pinned_addresses_to_probe(const std::vector<std::string>& pinned,
                                                   const std::unordered_set<std::string>& registered_ips);

void start_pinned_upnp_probe(const DiscoveryContext& context);

}  // namespace corvane::upnp
