#pragma once
// The second chance for a renderer whose description URL stopped answering: does a usable
// description still come from its address, asked directly (unicast M-SEARCH, then the fixed
// descriptor URLs)? Registers nothing. Blocking: up to the M-SEARCH passes plus 13 × 2 s.

#include <string>

#include "discovery/description_fetch.hpp"
#include "upnp/unicast_msearch.hpp"

namespace corvane::upnp {

struct RescueOptions {
  UnicastSearchTiming search;
};

// True when a description from `address` was fetched and accepted. Every attempt is logged.
bool unicast_rescue_probe_ip(const std::string& address, const DescriptionFetchContext& fetch,
                             const RescueOptions& options = {});

}  // namespace corvane::upnp
