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
// next white space or "|", cut to its base (before "/stream/", without trailing slashes), and
// kept only when that is exactly "https://<label>." + `domain`, the label of letters, digits
// and "-" (63 at most): no user part, port, path, query or fragment. The URL goes to the
// backend and the page, so nothing else the client prints may ride along.
std::optional<std::string> extract_tunnel_url(std::string_view line, std::string_view domain);

// A line of the client's output as it may stand in the log: secret query values ("token=",
// "sig=", "exp=") redacted, control bytes escaped.
std::string loggable_client_line(std::string_view line);

// A line that reports a rate limit: the status phrase "Too Many Requests" (case-sensitive), the
// status field status_code=429 (quoted or not) or Cloudflare's "error code: 1015". Digits that
// merely hold 429 or 1015 (a port, an id, a byte count) are no rate limit. The run is then
// rate-limited and the next start waits the long pause.
bool is_rate_limit_line(std::string_view line);

}  // namespace corvane::tunnel
