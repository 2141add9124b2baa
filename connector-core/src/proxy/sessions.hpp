#pragma once
// Stream sessions: registration of what the proxy serves, and lookups by stream URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "proxy/context.hpp"

namespace corvane::proxy {

// A local file as a signed stream URL. `Browser` sessions are served on 127.0.0.1; `Network`
// sessions on the local address proved reachable for the renderer.
Result<std::string> register_local_file(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view path,
                                        std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                        proxy_session::StreamConsumer consumer,
                                        std::optional<std::uint8_t> network_delivery, bool gapless_prefetch);

// An upstream (http or https) stream relayed through the proxy for a renderer.
Result<std::string> register_stream(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                     std::string_view renderer_ip, std::uint16_t state_proxy_port);

// The session's DSD flag, by stream URL.
std::optional<bool> session_is_dsd(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view stream_url);

// Sets the renderer address of a session that has none.
void ensure_session_renderer_ip(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view session_id,
                                std::string_view renderer_ip);

}  // namespace corvane::proxy
