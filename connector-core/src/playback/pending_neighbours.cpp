#include "playback/pending_neighbours.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/icu/unicode_text.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "proxy/fetch_telemetry.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"

namespace corvane::linkplay_aac {

bool is_aac_m4a_mime(std::string_view mime) {
  const std::string lowered = icu::to_lower(mime);
  return lowered == "audio/mp4" || lowered == "audio/aac" || lowered == "audio/x-m4a" || lowered == "audio/m4a" ||
         lowered == "audio/x-aac" || lowered == "audio/aacp";
}

bool is_aac_m4a_path(std::string_view path) {
  const std::string lowered = icu::to_lower(path);
  return lowered.ends_with(".m4a") || lowered.ends_with(".aac") || lowered.ends_with(".mp4");
}

bool is_linkplay_aac_transcode_target(std::string_view manufacturer, std::string_view name) {
  return icu::to_lower(manufacturer) == "linkplay technology inc." ||
         icu::to_lower(name).find("wiim") != std::string::npos;
}

std::optional<proxy_session::RendererTranscode> lpcm_transcode_for_source(std::uint32_t format_id,
                                                                          std::string_view source) {
  if (is_aac_m4a_path(source)) return proxy_session::RendererTranscode::AacToWavLpcm;
  if (format_id != 5 && format_id != 7) return proxy_session::RendererTranscode::FlacToWavLpcm;
  return std::nullopt;
}

}  // namespace corvane::linkplay_aac

namespace corvane::proxy {
namespace {

struct WatchTable {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> renderer_by_session;  // guarded by mutex
};

WatchTable& watch_table() {
  static WatchTable table;
  return table;
}

}  // namespace

NetworkFetchReportContext network_fetch_report_context_from_fields(std::string_view name, std::string_view ip,
                                                                   std::string_view manufacturer, std::string_view model,
                                                                   std::string_view transport_type, std::string_view id,
                                                                   std::string_view control_url, std::uint16_t port) {
  const std::uint16_t bound = bound_port();
  return NetworkFetchReportContext{std::string(name),         std::string(ip), std::string(manufacturer),
                                   std::string(model),        std::string(transport_type), std::string(id),
                                   std::string(control_url),  bound != 0 ? bound : port, false};
}

void register_network_session_watch(std::string_view session_id, std::string_view renderer_ip) {
  auto& table = watch_table();
  std::lock_guard lock(table.mutex);
  table.renderer_by_session[std::string(session_id)] = std::string(renderer_ip);
}

NetworkSessionReachability network_session_reachability(std::string_view session_id) {
  NetworkSessionReachability reach;
  const bool fetched = proxy_fetch_telemetry::peek_session_bytes_served(session_id) > 0;
  reach.fetched_by_anyone = fetched;
  reach.fetched_from_renderer = fetched;
  return reach;
}

void schedule_network_session_fetch_report(std::string_view, std::string_view, std::optional<std::string>,
                                           const NetworkFetchReportContext&) {}

}  // namespace corvane::proxy

namespace corvane::local_file_format_route {

using renderer_capabilities::network_dsd_ladder::NetworkDsdRung;

LocalFormatRoute route_local_file_format_with_dsd(const RouteInputs& inputs) {
  LocalFormatRoute route;
  route.label = "native";
  route.serve_mime = proxy_session::content_type_for_audio_path(inputs.path);
  return route;
}

RoutesOrError build_network_dsd_routes_or_error(const RouteInputs&) {
  return {{}, std::string("DSD delivery to network renderers not available yet")};
}

std::optional<std::string> now_playing_format_label(const LocalFormatRoute&, std::uint32_t) { return std::nullopt; }

std::string tried_label_for_route(const LocalFormatRoute& route) {
  if (!route.rung) return route.label;
  switch (*route.rung) {
    case NetworkDsdRung::NativeUnadvertised: return "native DSF/DFF";
    case NetworkDsdRung::DopWav: return "DoP in LPCM WAV";
    case NetworkDsdRung::PcmConverted: return "DSD \u2192 PCM (converted)";
  }
  return route.label;
}

std::string all_rungs_failed_message(const std::vector<std::string>& tried) {
  if (tried.empty()) return "DSD could not be delivered to this renderer.";
  std::string joined;
  for (const auto& label : tried) {
    if (!joined.empty()) joined += "; then ";
    joined += label;
  }
  return fmt::format("DSD could not be delivered to this renderer. Tried: {}.", joined);
}

}  // namespace corvane::local_file_format_route

namespace corvane::network_dsd_ladder {

Status persist_successful_rung(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                               renderer_capabilities::network_dsd_ladder::NetworkDsdRung rung) {
  state::DeviceSettingsMap copy;
  {
    auto locked = state.lock();
    if (!locked) return locked.error();
    (*locked)->device_settings[std::string(renderer_id)].network_dsd_rung =
        std::string(renderer_capabilities::network_dsd_ladder::rung_text(rung));
    copy = (*locked)->device_settings;
  }
  return state::save_device_settings(copy);
}

}  // namespace corvane::network_dsd_ladder
