#pragma once
// Stand-ins for neighbour functions that are being built beside the play road (LinkPlay AAC
// rules, the network session watch, the local-file format route). Each keeps the neighbour's name and the behaviour the play road
// relies on, and goes when the neighbour lands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "proxy/proxy_session.hpp"
#include "proxy/sessions.hpp"
#include "renderers/capabilities/network_dsd_ladder.hpp"
#include "renderers/capabilities/renderer_capabilities.hpp"

namespace corvane::linkplay_aac {
bool is_aac_m4a_mime(std::string_view mime);
bool is_aac_m4a_path(std::string_view path);
bool is_linkplay_aac_transcode_target(std::string_view manufacturer, std::string_view name);
std::optional<proxy_session::RendererTranscode> lpcm_transcode_for_source(std::uint32_t format_id,
                                                                          std::string_view source);
}  // namespace corvane::linkplay_aac

namespace corvane::proxy {
struct NetworkSessionReachability {
  bool fetched_from_renderer = false;
  bool fetched_by_anyone = false;
  std::optional<std::string> last_seen_ip;
};
// The proxy's bound port replaces a differing requested port.
NetworkFetchReportContext network_fetch_report_context_from_fields(std::string_view name, std::string_view ip,
                                                                   std::string_view manufacturer, std::string_view model,
                                                                   std::string_view transport_type, std::string_view id,
                                                                   std::string_view control_url, std::uint16_t port);
void register_network_session_watch(std::string_view session_id, std::string_view renderer_ip);
NetworkSessionReachability network_session_reachability(std::string_view session_id);
void schedule_network_session_fetch_report(std::string_view session_id, std::string_view renderer_ip,
                                           std::optional<std::string> stream_host,
                                           const NetworkFetchReportContext& context);
}  // namespace corvane::proxy

namespace corvane::local_file_format_route {
struct LocalFormatRoute {
  std::string label;
  std::string serve_mime;
  std::optional<std::string> rejection_reason;
  std::optional<renderer_capabilities::network_dsd_ladder::NetworkDsdRung> rung;
  std::optional<proxy_session::RendererTranscode> transcode;
};
struct RouteInputs {
  std::string path;
  std::string mime;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string renderer_id;
  std::string transport_type;
  std::optional<renderer_capabilities::RendererCapabilities> caps;
  std::vector<std::string> sink_protocols;
  bool force_pcm_for_dsd = false;
  std::uint32_t dsd_rate = 2822400;
  std::optional<renderer_capabilities::network_dsd_ladder::NetworkDsdRung> remembered_rung;
};
LocalFormatRoute route_local_file_format_with_dsd(const RouteInputs& inputs);
// The ladder of a DSD file on a network renderer, or the error text when no rung applies.
struct RoutesOrError {
  std::vector<LocalFormatRoute> routes;
  std::optional<std::string> error;
};
RoutesOrError build_network_dsd_routes_or_error(const RouteInputs& inputs);
std::optional<std::string> now_playing_format_label(const LocalFormatRoute& route, std::uint32_t dsd_rate);
std::string tried_label_for_route(const LocalFormatRoute& route);
std::string all_rungs_failed_message(const std::vector<std::string>& tried);
}  // namespace corvane::local_file_format_route

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::network_dsd_ladder {
// Remembers the rung in the renderer's device settings and saves them.
Status persist_successful_rung(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                               renderer_capabilities::network_dsd_ladder::NetworkDsdRung rung);
}  // namespace corvane::network_dsd_ladder
