#pragma once
// What the kernel's neighbour (ARP) table says of the hosts of a local subnet: a host it has
// asked for and that never answered is not on the link, so nothing sent to it can be answered.

#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::neighbour_table {

// The IPv4 addresses the table holds without a link-layer address (still being resolved, or
// resolution failed), from the text of /proc/net/arp.
std::unordered_set<std::string> unresolved_addresses_in(std::string_view arp_table);

// The same for the calling thread's network namespace; empty when the table cannot be read.
std::unordered_set<std::string> unresolved_addresses();

}  // namespace corvane::neighbour_table
