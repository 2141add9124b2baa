#include "playback/playback_stream_rejected.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "playback/boundary_machine.hpp"
#include "model/renderer_profile.hpp"
#include "proxy/streams.hpp"
#include "diagnostics/build_info.hpp"
#include "proxy/listener.hpp"

namespace corvane::playback_stream_rejected {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

bool renderer_advertises_lpcm_wav(const std::optional<renderer_capabilities::RendererCapabilities>& caps,
                                  const std::vector<std::string>& sink_protocols) {
  if (caps) {
    for (const auto& entry : caps->entries) {
      const std::string mime = ascii::lower(entry.mime);
      if (mime.starts_with("audio/l16")) return true;
      if (contains(mime, "wav") && entry.dlna_pn && *entry.dlna_pn == "LPCM") return true;
    }
  }
  for (const auto& raw : sink_protocols) {
    const std::string text = ascii::lower(raw);
    if (contains(text, "audio/l16")) return true;
    if (contains(text, "dlna.org_pn=lpcm") && (contains(text, "audio/wav") || contains(text, "audio/x-wav"))) {
      return true;
    }
  }
  return false;
}

void report_stream_rejected_failure(std::string_view renderer_id, const renderer::Renderer& renderer,
                                    playback_strategy::PlaybackStrategy strategy, std::string_view error,
                                    const playback_strategy::ResolvedUrls& resolved,
                                    proxy::ProxyRuntime& proxy_runtime) {
  auto family = boundary_machine::BoundaryFamily::PlainAdvance;
  const auto profile = renderer::device_profile_of(renderer);
  if (profile.has(device_profile::DeviceFlag::lags_timer_position)) {
    family = boundary_machine::BoundaryFamily::TimerPositionLag;
  } else if (profile.has(device_profile::DeviceFlag::rejects_streams)) {
    family = boundary_machine::BoundaryFamily::StreamRejected;
  }
  CORVANE_LOG_DEBUG("corvane_connector_core::playback", "[playback] stream rejected family={} renderer={}",
                    boundary_machine::family_name(family),
                    renderer.name);
  auto telemetry = proxy::proxy_fetch_telemetry::take_last_strategy_fetch_telemetry(*proxy_runtime.fetch_telemetry,
                                                                               proxy_runtime.last_strategy_session);
  if (!telemetry) {
    if (const auto session = proxy::session_id_from_stream_url(resolved.stream_url)) {
      telemetry = proxy::proxy_fetch_telemetry::take_session_fetch_telemetry(*proxy_runtime.fetch_telemetry, *session);
    }
  }
  boundary_machine::emit_stream_rejected_beacon(renderer_id, renderer.name, corvane::renderer::device_profile_of(renderer),
                                                "STOPPED", playback_strategy::strategy_name(strategy),
                                                error, telemetry ? &*telemetry : nullptr);
}

}  // namespace corvane::playback_stream_rejected

namespace corvane::lpcm_rung_beacon {

void note_lpcm_strategy_result(playback_strategy::PlaybackStrategy strategy, std::string_view renderer_id,
                               const renderer::Renderer& renderer, const std::optional<std::string>& error) {
  if (strategy != playback_strategy::PlaybackStrategy::LpcmWavProxied) return;
  emit_lpcm_rung_attempted_beacon(renderer_id, renderer, error ? "failed" : "success", error);
}

void emit_lpcm_rung_attempted_beacon(std::string_view renderer_id, const renderer::Renderer& renderer,
                                     std::string_view result, const std::optional<std::string>& error) {
  const bool advertises =
      playback_stream_rejected::renderer_advertises_lpcm_wav(renderer.caps, renderer.sink_protocols);
  const auto profile = corvane::renderer::device_profile_of(renderer);
  const bool linkplay = profile.has(device_profile::DeviceFlag::names_linkplay_technology);
  nlohmann::json data{{"advertises_lpcm_wav", advertises},
                      {"ctx", build_info::fleet_beacon_context()},
                      {"linkplay_unconditional", linkplay},
                      {"manufacturer", renderer.manufacturer},
                      {"model", renderer.model},
                      {"renderer_id", renderer_id},
                      {"renderer_name", renderer.name},
                      {"result", result}};
  if (error) data["error"] = *error;
  if (const auto fixture = device_profile::stream_rejected_fixture_of(profile)) {
    data["fixture_device_label"] = fixture->label;
    if (fixture->snapshot_id && !fixture->snapshot_id->empty()) data["snapshot_id"] = *fixture->snapshot_id;
  }
  CORVANE_LOG_INFO("corvane_connector_core::playback",
                   "[playback] lpcm_rung_attempted renderer={} result={} advertises_lpcm_wav={}", renderer.name,
                   result, advertises);
  diagnostic_log::log("warn", "transport", "lpcm_rung_attempted", data);
}

}  // namespace corvane::lpcm_rung_beacon
