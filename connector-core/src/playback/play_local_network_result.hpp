#pragma once
// The endings of a local file's play on a network renderer (one result record for the web
// view, one beacon, and on success the proxy's watch of the new stream), the decision after a
// failed rung of the network DSD ladder, the transport label of a renderer family, and the
// shortcut that plays a URL of this machine's own tunnel from the local file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "playback/play_result.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/local_file_format_route.hpp"
#include "state/app_state.hpp"

namespace corvane::commands {

namespace local_file_format_route = renderer_capabilities::local_file_format_route;

using play_result::PlayLocalFileResult;
using play_result::SetAvTransportUriOutcome;

// "RAAT" for "raat", "Bluesound" for "bluesound", else "UPnP/AVTransport" (exact comparison).
std::string network_transport_label(std::string_view transport_type);

struct NetworkPlayEnding {
  std::string stream_url;
  std::string transport_label;
  std::optional<SetAvTransportUriOutcome> set_av_transport_uri;
  std::string renderer_ip;
  std::string renderer_name;
  bool success = false;
  std::optional<std::string> error;
  std::optional<proxy::NetworkFetchReportContext> fetch_report;
  std::optional<std::string> network_format_label;
};

// After a successful play: watches the session for the renderer's fetch and schedules its
// fetch report on the proxy runtime's session tasks, telling `report_listener`.
void watch_network_play_fetch(proxy::ProxyRuntime& proxy_runtime, proxy::FetchReportListener& report_listener,
                              const NetworkPlayEnding& ending);

PlayLocalFileResult finalize_network_play_result(const NetworkPlayEnding& ending);

// After a failed rung: the final result, or nothing when the next rung is to be tried.
std::optional<PlayLocalFileResult> network_dsd_ladder_fail_or_continue(
    bool is_ladder, std::size_t failed_index, std::size_t rung_count, std::vector<std::string>& tried_labels,
    const local_file_format_route::LocalFormatRoute& route, NetworkPlayEnding ending);

// A stream URL of this machine's own tunnel that names a local-file session, played from the
// file through the local proxy instead; nothing for any other URL.
std::optional<std::string> resolve_own_tunnel_to_local_file(
    proxy::LanAddress& lan_address, const proxy::BoundPort& bound, proxy::NetworkSessionWatches& watches,
    PoisonMutex<state::ProxySessionMap>& sessions, std::string_view url, std::string_view renderer_ip,
    std::uint16_t proxy_port, const std::shared_ptr<PoisonMutex<std::optional<std::string>>>& tunnel_url);

}  // namespace corvane::commands
