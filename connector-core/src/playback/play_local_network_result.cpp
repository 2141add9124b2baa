#include "playback/play_local_network_result.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "proxy/port_state.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/network_dsd_in_play_ladder.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayLocalNetworkResultTarget = "corvane_connector_core::play_local_file";

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string network_transport_label(std::string_view transport_type) {
  switch (corvane::renderer::transport_kind_from(transport_type)) {
    case corvane::renderer::TransportKind::bluesound: return "Bluesound";
    case corvane::renderer::TransportKind::raat: return "RAAT";
    default: return "UPnP/AVTransport";
  }
}

void watch_network_play_fetch(proxy::ProxyRuntime& proxy_runtime, proxy::FetchReportListener& report_listener,
                              const NetworkPlayEnding& ending) {
  const auto session = proxy::session_id_from_stream_url(ending.stream_url);
  if (!session) return;
  proxy::register_network_session_watch(*proxy_runtime.session_watches, *session, ending.renderer_ip);
  if (ending.fetch_report) {
    proxy::schedule_network_session_fetch_report(proxy_runtime.session_tasks, *proxy_runtime.session_watches,
                                                 *proxy_runtime.lan_address, *proxy_runtime.bound_port, report_listener,
                                                 *session, ending.renderer_ip, ending.fetch_report,
                                                 proxy::stream_url_host(ending.stream_url));
  }
}

PlayLocalFileResult finalize_network_play_result(const NetworkPlayEnding& ending) {
  const auto host = proxy::stream_url_host(ending.stream_url);
  nlohmann::json data{
      {"error", ending.success ? nlohmann::json(nullptr) : optional_text(ending.error)},
      {"renderer_ip", ending.renderer_ip},
      {"set_av_detail", ending.set_av_transport_uri ? optional_text(ending.set_av_transport_uri->detail)
                                                    : nlohmann::json(nullptr)},
      {"set_av_transport_uri",
       ending.set_av_transport_uri ? nlohmann::json(ending.set_av_transport_uri->status) : nlohmann::json(nullptr)},
      {"stream_uri_host", optional_text(host)},
      {"success", ending.success},
      {"transport", ending.transport_label}};
  diagnostic_log::log("info", "playback", "network renderer play dispatch", data);
  PlayLocalFileResult result;
  result.success = ending.success;
  result.proxy_url = ending.stream_url;
  result.transport = ending.transport_label;
  result.set_av_transport_uri = ending.set_av_transport_uri;
  result.stream_host = host;
  if (!ending.success) result.error = ending.error;
  result.network_format_label = ending.network_format_label;
  return result;
}

std::optional<PlayLocalFileResult> network_dsd_ladder_fail_or_continue(
    bool is_ladder, std::size_t failed_index, std::size_t rung_count, std::vector<std::string>& tried_labels,
    const local_file_format_route::LocalFormatRoute& route, NetworkPlayEnding ending) {
  ending.success = false;
  ending.network_format_label.reset();
  if (!is_ladder) return finalize_network_play_result(ending);
  tried_labels.push_back(renderer_capabilities::network_dsd_in_play_ladder::tried_label_for_route(route));
  if (failed_index + 1 < rung_count) {
    CORVANE_LOG_INFO(kPlayLocalNetworkResultTarget, "[play_local_file] network DSD rung failed ({}) \u2014 trying next rung",
                     ending.error.value_or(""));
    return std::nullopt;
  }
  ending.error = renderer_capabilities::network_dsd_ladder::all_rungs_failed_message(tried_labels);
  return finalize_network_play_result(ending);
}

std::optional<std::string> resolve_own_tunnel_to_local_file(
    proxy::LanAddress& lan_address, const proxy::BoundPort& bound, proxy::NetworkSessionWatches& watches,
    PoisonMutex<state::ProxySessionMap>& sessions, std::string_view url, std::string_view renderer_ip,
    std::uint16_t proxy_port, const std::shared_ptr<PoisonMutex<std::optional<std::string>>>& tunnel_url) {
  if (!tunnel_url) return std::nullopt;
  std::optional<std::string> base;
  {
    auto holder = tunnel_url->lock();
    if (holder.was_poisoned() || !holder->has_value()) return std::nullopt;
    base = proxy::normalize_tunnel_base(**holder);
  }
  if (base->empty()) return std::nullopt;
  const std::string prefix = *base + "/stream/";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  const std::string session_id(rest.substr(0, rest.find('/')));
  if (session_id.empty()) return std::nullopt;
  std::optional<std::string> path;
  std::optional<proxy_session::RendererTranscode> transcode;
  std::optional<std::uint32_t> dsd_pcm_rate;
  {
    auto map = sessions.lock();
    if (map.was_poisoned()) return std::nullopt;
    const auto found = map->find(session_id);
    if (found == map->end()) return std::nullopt;
    path = found->second.file_path();
    transcode = found->second.network_delivery;
    dsd_pcm_rate = found->second.dsd_pcm_rate;
  }
  if (!path) return std::nullopt;
  CORVANE_LOG_INFO("corvane_connector_core::tunnel_shortcut", "[tunnel-shortcut] Resolved own tunnel session {} to local file",
                   session_id);
  auto registered = proxy::register_local_file(lan_address, bound, watches, sessions, *path, renderer_ip, proxy_port,
                                               proxy_session::StreamConsumer::Network, transcode, false, dsd_pcm_rate);
  if (!registered) return std::nullopt;
  return *registered;
}

}  // namespace corvane::commands
