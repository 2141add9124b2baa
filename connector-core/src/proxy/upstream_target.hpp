#pragma once
// Where the proxy may connect for a network session. A stream URL comes from the page, so
// without this rule the proxy would fetch from this computer's own services for whoever asked:
// every address an upstream fetch connects to, through whatever redirects, must be elsewhere.
// The fetches apply it at each connect (upstream_connection_judge), never to a lookup of their
// own made beforehand, which a name's next answer could contradict.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "net/ip_address.hpp"

namespace corvane::proxy {

// The code of the refusal of an address of this computer's own: unlike loopback, a renderer
// on the LAN may reach it by itself.
inline constexpr std::string_view kOwnAddressRefusalCode = "upstream_own_address";

// Refuses when any of `resolved_addresses` (literals) is loopback, link-local, unspecified
// or one of `own_addresses` however it is spelt (coded kOwnAddressRefusalCode); `host` names
// the target in the error text.
Status check_upstream_addresses(std::string_view host, const std::vector<std::string>& resolved_addresses,
                                const std::vector<ip_address::IpAddress>& own_addresses);

class LanAddress;

// The judge of every connection an upstream fetch opens (HttpRequest::judge_connection): the
// address connected to, for the first URL and for every redirect alike, must pass
// check_upstream_addresses against this computer's own addresses, IPv4 and IPv6, as
// `lan_address` lists them at that connect; a connect is refused when they cannot be listed.
// Every fetch of a session's upstream sets it.
HttpConnectJudge upstream_connection_judge(std::shared_ptr<const LanAddress> lan_address);

// Whether a failed fetch was refused by that judge or by check_upstream_target.
bool is_upstream_refusal(const Error& error);

// Resolves the URL's host and checks its addresses against this computer's own, as
// `lan_address` sees them: for deciding how to hand a URL on, not for guarding a fetch.
// Blocking.
Status check_upstream_target(const LanAddress& lan_address, std::string_view url);

// Whether the check refuses `url` as an address of this computer's own (declared in streams.hpp
// too). Blocking.
bool is_origin_at_own_lan_address(const LanAddress& lan_address, std::string_view url);

}  // namespace corvane::proxy
