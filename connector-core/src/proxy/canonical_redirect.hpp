#pragma once
// A stream URL whose token fails on a fallback port was most likely signed by the process
// on the canonical port: send it back there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy::proxy_hmac_port_redirect {

// Nothing when this listener is on the canonical port (or not bound).
std::optional<std::string> build_canonical_stream_redirect(std::uint16_t bound_port, std::string_view client_ip,
                                                           std::string_view request_target);

// One warn line and beacon per (session id prefix, client) pair for the life of the process.
void log_hmac_port_mismatch_once(std::string_view session_id_prefix, std::string_view client_ip,
                                 std::uint16_t bound_port, std::string_view redirect_to);

}  // namespace corvane::proxy::proxy_hmac_port_redirect
