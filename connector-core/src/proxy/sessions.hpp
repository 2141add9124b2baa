#pragma once
// Stream sessions: registration of what the proxy serves, and lookups by stream URL.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "proxy/context.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/streams.hpp"

namespace corvane::proxy {

// One upstream download shared by every zone that fetches this URL: the empty text when no
// host could be chosen for the renderer.
std::string register_multizone_stream(LanAddress& lan_address, const BoundPort& bound,
                                      PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                      std::string_view renderer_ip, std::uint16_t state_proxy_port);

// Cuts off the group stream's shared download, ends its readers and frees its bytes; its
// session is relayed from then on.
void end_multizone_streams(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view why);

// The calibration track as a stream; its bytes are read once per process, and a file that
// could not be read then gives nothing for the rest of the run.
std::optional<std::string> register_calibration_stream(LanAddress& lan_address, const BoundPort& bound,
                                                       PoisonMutex<state::ProxySessionMap>& sessions,
                                                       std::string_view path, std::string_view renderer_ip,
                                                       std::uint16_t state_proxy_port);

// Sends one "Range: bytes=0-0" request to a session's upstream on a thread of `tasks`, so the
// CDN has the track ready when the renderer prefetches it. Only an https session without a final
// URL yet is warmed, within 15 s; the URL the redirects led to becomes the session's cached
// upstream URL. Its connections are judged as every upstream fetch's are, against
// `lan_address`. The request is cancelled when the tasks are asked to stop; the task does not
// keep the map alive.
inline constexpr std::chrono::seconds kUpstreamWarmLimit{15};
void schedule_https_upstream_warm(runtime::BackgroundTasks& tasks, const SessionMapHandle& sessions,
                                  std::string session_id, std::shared_ptr<const LanAddress> lan_address);



}  // namespace corvane::proxy
