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
  // The renderer asked after (its UDN). A description of another device at the address does
  // not end the search; it is the answer only when this one's is not found.
  std::string expected_id;
};

// The description fetched and accepted from `address`, which may name another location than
// the one recorded (a device that restarted on another port); an error when none was. Every
// attempt is logged.
Result<renderer::Renderer> unicast_rescue_probe_ip(const std::string& address, const DescriptionFetchContext& fetch,
                                                   const RescueOptions& options = {});

}  // namespace corvane::upnp
