#pragma once
// Stream sessions: registration of what the proxy serves, and lookups by stream URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "proxy/context.hpp"
#include "proxy/network_session_watch.hpp"

namespace corvane::proxy {

// A local file as a signed stream URL. `Browser` sessions are served on 127.0.0.1; `Network`
// sessions on the local address proved reachable for the renderer, and watched for its fetch.
Result<std::string> register_local_file(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view path,
                                        std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                        proxy_session::StreamConsumer consumer,
                                        std::optional<proxy_session::RendererTranscode> transcode,
                                        bool gapless_prefetch);

// An upstream (http or https) stream relayed through the proxy for a renderer. Sessions
// converted to WAV are announced as "audio/wav"; a queued next track has its upstream warmed.
// The session is watched and its fetch report scheduled.
Result<std::string> register_stream(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                     std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                     const std::optional<NetworkFetchReportContext>& report_context = std::nullopt,
                                     std::optional<proxy_session::RendererTranscode> transcode = std::nullopt);

// One upstream download shared by every zone that fetches this URL: the empty text when no
// host could be chosen for the renderer.
std::string register_multizone_stream(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                      std::string_view renderer_ip, std::uint16_t state_proxy_port);

// The calibration track as a stream; its bytes are read once per process, and a file that
// could not be read then gives nothing for the rest of the run.
std::optional<std::string> register_calibration_stream(PoisonMutex<state::ProxySessionMap>& sessions,
                                                       std::string_view path, std::string_view renderer_ip,
                                                       std::uint16_t state_proxy_port);

// Sends one "Range: bytes=0-0" request to a session's upstream on a thread of its own, so
// the CDN has the track ready when the renderer prefetches it.
void schedule_https_upstream_warm(std::string session_id, std::string upstream_url);

// The session's DSD flag, by stream URL.
std::optional<bool> session_is_dsd(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view stream_url);

// Sets the renderer address of a session that has none, and (re)starts its watch.
void ensure_session_renderer_ip(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view session_id,
                                std::string_view renderer_ip);

}  // namespace corvane::proxy
