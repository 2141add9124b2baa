#pragma once
// What the health loop reads in the quick-tunnel client's output: the public URL it announces
// (and the domain it is issued under) and the lines that say the tunnel service rate-limits us.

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

// A line that holds "429", "1015" or "Too Many Requests" (case-sensitive): the run is
// rate-limited and the next start waits the long pause.
bool is_rate_limit_line(std::string_view line);

}  // namespace corvane::tunnel
