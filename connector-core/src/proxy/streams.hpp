#pragma once
// What the play roads use of the proxy besides starting it and its fetch watch: registering
// the streams it serves, reading its stream URLs back, and what it saw of a renderer fetching
// a stream (the fetch telemetry). The proxy's other headers are its own; a few small
// functions are declared here as well as in their light headers (tokens, ranges, telemetry),
// which proxy code includes without pulling in the application state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/proxy_session.hpp"
#include "state/app_state.hpp"

namespace corvane::proxy {

struct ProxyRuntime;
class LanAddress;

// The session's DSD flag, by stream URL.
std::optional<bool> session_is_dsd(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view stream_url);

// A local file as a signed stream URL. `Browser` sessions are served on 127.0.0.1; `Network`
// sessions on the local address proved reachable for the renderer, and watched in `watches`
// (the proxy runtime's session_watches) for its fetch. The address is `lan_address`'s choice.
Result<std::string> register_local_file(LanAddress& lan_address, const BoundPort& bound, NetworkSessionWatches& watches,
                                        PoisonMutex<state::ProxySessionMap>& sessions, std::string_view path,
                                        std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                        proxy_session::StreamConsumer consumer,
                                        std::optional<proxy_session::RendererTranscode> transcode,
                                        bool gapless_prefetch,
                                        std::optional<std::uint32_t> dsd_pcm_rate = std::nullopt);

// An upstream (http or https) stream relayed through the proxy for a renderer. Sessions
// converted to WAV are announced as "audio/wav"; a queued next track has its upstream warmed.
// The session is watched and its fetch report scheduled, telling `report_listener`. The
// warm-up and the report run on `runtime`'s session tasks.
Result<std::string> register_stream(ProxyRuntime& runtime, FetchReportListener& report_listener,
                                     const std::shared_ptr<PoisonMutex<state::ProxySessionMap>>& sessions,
                                     std::string_view upstream_url,
                                     std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                     const std::optional<NetworkFetchReportContext>& report_context = std::nullopt,
                                     std::optional<proxy_session::RendererTranscode> transcode = std::nullopt);

// One upstream download shared by every zone of a multi-room group (empty when no local
// address suits the renderer), and the calibration track as a stream (nothing when it could
// not be read). Declared in sessions.hpp too.
std::string register_multizone_stream(LanAddress& lan_address, const BoundPort& bound,
                                      PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                      std::string_view renderer_ip, std::uint16_t state_proxy_port);
std::optional<std::string> register_calibration_stream(LanAddress& lan_address, const BoundPort& bound,
                                                       PoisonMutex<state::ProxySessionMap>& sessions,
                                                       std::string_view path, std::string_view renderer_ip,
                                                       std::uint16_t state_proxy_port);
// Ends the group stream with its group: its shared download is cut off (the origin sees its
// connection closed), the zones reading it reach the end of their bodies, and its bytes are let
// go of. Its session is relayed from then on. Declared in sessions.hpp too.
void end_multizone_streams(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view why);

// Sets the renderer address of a session that has none, and (re)starts its watch.
void ensure_session_renderer_ip(NetworkSessionWatches& watches, PoisonMutex<state::ProxySessionMap>& sessions,
                                std::string_view session_id,
                                std::string_view renderer_ip);

std::optional<std::string> session_id_from_stream_url(std::string_view url);
std::optional<std::string> stream_url_host(std::string_view url);

// Whether `url`'s host resolves to an address of this computer's own, which the proxy relays
// from for no one and a renderer on the LAN reaches by itself; never for loopback, link-local
// or unspecified addresses. Declared in upstream_target.hpp too. Blocking.
bool is_origin_at_own_lan_address(const LanAddress& lan_address, std::string_view url);

// The judge of every connection a fetch of a URL from outside opens, for the first URL and each
// redirect alike: none to a loopback, link-local or unspecified address, nor to one of this
// computer's own as `lan_address` sees them then. Declared in upstream_target.hpp too.
HttpConnectJudge upstream_connection_judge(std::shared_ptr<const LanAddress> lan_address);

// "http://HOST:PORT/cover/REF" with the address proved reachable for the renderer.
Result<std::string> build_artwork_url(LanAddress& lan_address, const BoundPort& bound, std::string_view reference,
                                      std::string_view renderer_ip, std::uint16_t fallback_port);

// Case-insensitive test of the path's extension against the audio formats the proxy serves.
bool is_allowed_audio_extension(std::string_view path);

}  // namespace corvane::proxy

namespace corvane::proxy::proxy_fetch_telemetry {

// Defined in fetch_telemetry.hpp; the proxy runtime (listener.hpp) holds one of each.
struct LastStrategySession;
struct FetchTelemetryStore;

std::uint64_t peek_session_bytes_served(FetchTelemetryStore& store, std::string_view session_id);
// Removes the record and answers it as an object (a repeated header name shows its last value).
std::optional<nlohmann::json> take_session_fetch_telemetry(FetchTelemetryStore& store, std::string_view session_id);

// The session a play strategy handed a renderer, noted in `last` (the proxy runtime's
// last_strategy_session), and its telemetry taken from `store` (the runtime's fetch_telemetry).
void note_strategy_proxy_session(LastStrategySession& last, std::string_view stream_url);
std::optional<nlohmann::json> take_last_strategy_fetch_telemetry(FetchTelemetryStore& store, LastStrategySession& last);

}  // namespace corvane::proxy::proxy_fetch_telemetry
