#pragma once
// Addresses that only ever name this computer or its own link: nothing a LAN device or an
// origin server can be, so the app neither probes them as devices nor relays from them.

#include <string_view>

namespace corvane::address_scope {

// True for an IPv4 or IPv6 literal that is loopback (127.0.0.0/8, ::1), link-local
// (169.254.0.0/16, fe80::/10) or unspecified (0.0.0.0/8, ::), IPv4-mapped forms included.
// False for anything that is not an address literal.
bool is_loopback_link_local_or_unspecified(std::string_view address);

}  // namespace corvane::address_scope
