#pragma once
// The public URL a quick-tunnel client announces, and the domain it is issued under.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::tunnel {

// The domain under which the tunnel service issues quick-tunnel host names.
inline constexpr const char* kDefaultQuickTunnelDomain = "trycloudflare.com";
inline constexpr const char* kQuickTunnelDomainVariable = "CORVANE_TUNNEL_DOMAIN";

// CORVANE_TUNNEL_DOMAIN when it is a host name of two or more labels, else the default. The
// one place the override is read.
std::string quick_tunnel_domain();

// The tunnel's URL in one line of the client's standard error: the first "https://" up to the
// next white space or "|", kept only when it lies under "." + `domain`, then cut to its base
// (before "/stream/", without trailing slashes).
std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain);

}  // namespace corvane::tunnel
