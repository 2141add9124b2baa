#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "playback/pause_seek_apply.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/transport.hpp"
#include "transport/avtransport_roads.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "state/app_state_lock.hpp"
#include "proxy/listener.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportResumeTarget = "corvane_connector_core::commands";
constexpr std::chrono::milliseconds kResetSettle{300};
constexpr std::uint64_t kLatchTolerance = 2000;

Status send_play(control_url::ControlUrlNetwork& network, const SharedState& state, const play_wire::PlayWire& wire,
                 std::string_view renderer_id, bool log_retries) {
  return with_transition_retry(
      wire,
      [&]() -> Status {
        auto played = avtransport_for(network, state, wire, renderer_id).play();
        if (!played) return std::move(played).error();
        return {};
      },
      [log_retries](int attempt) {
        if (log_retries) CORVANE_LOG_WARN(kTransportResumeTarget, "play: UPnP 701 on attempt {} \u2014 retrying in 1s", attempt);
      },
      "play: all retries exhausted");
}

Status hold_release(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
                    const play_wire::PlayWire& wire, const renderer::Renderer& renderer) {
  auto& holds = areas.local_holds();
  const auto seconds = holds.latched_seek_seconds(renderer.id);
  holds.clear_renderer_session(renderer.id);
  stop_for_pause::clear_pause_position(transport::runtime_of(*state).pause_positions, renderer.id);
  if (seconds) {
    const Status sought = pause_seek_apply::apply_upnp_seek(wire, state, renderer.id, renderer.ip, *seconds);
    if (sought) return {};
    // The held stream was only halted: with the halt lifted the renderer fetches on from where
    // it stopped, so a position that cannot be applied is not worth failing the resume for.
    CORVANE_LOG_WARN(kTransportResumeTarget, "play: hold release seek to {}s not applied ({}) \u2014 resuming the held stream",
                     *seconds, sought.error().message);
  }
  return send_play(network, state, wire, renderer.id, false);
}

void seek_back(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
               control_url::ControlUrlNetwork& network, const SharedState& state,
               const play_wire::PlayWire& wire, const renderer::Renderer& copied,
               std::uint32_t seconds) {
  const std::uint64_t latch = std::uint64_t{seconds} * 1000;
  auto identity = copy_renderer(*state, copied.id);
  if (!identity) {
    if (state->is_poisoned()) {
      CORVANE_LOG_WARN(kTransportResumeTarget, "play: WiiM resume Seek skipped \u2014 state lock poisoned");
    } else {
      CORVANE_LOG_WARN(kTransportResumeTarget, "play: WiiM resume Seek skipped \u2014 renderer {} gone", copied.id);
    }
    return;
  }
  const auto identity_profile = renderer::device_profile_of(*identity);
  const std::string& control_url = copied.control_url;
  if (!control_url.empty()) {
    const auto outcome = play_confirm_wait::poll_transport_after_play(
        wire, diagnostics, proxy::runtime_of(*state), control_url,
        soap::RendererIdentity{identity->name, identity_profile}, std::nullopt);
    switch (outcome.kind) {
      case soap::PlayConfirmOutcome::Kind::Confirmed:
        CORVANE_LOG_INFO(kTransportResumeTarget, "play: WiiM resume \u2014 PLAYING confirmed state={} ({}ms); Seek REL_TIME {}s",
                         outcome.state, outcome.elapsed_ms, seconds);
        break;
      case soap::PlayConfirmOutcome::Kind::StillTransitioning:
        CORVANE_LOG_WARN(kTransportResumeTarget,
                         "play: WiiM resume \u2014 play-confirm wait stuck state={} ({}ms); Seek REL_TIME {}s anyway",
                         outcome.state, outcome.elapsed_ms, seconds);
        break;
      default:
        CORVANE_LOG_WARN(kTransportResumeTarget,
                         "play: WiiM resume \u2014 play-confirm wait rejected state={} ({}ms); Seek REL_TIME {}s anyway",
                         outcome.state, outcome.elapsed_ms, seconds);
    }
  } else {
    CORVANE_LOG_INFO(kTransportResumeTarget, "play: WiiM resume \u2014 Seek REL_TIME {}s (no AVT URL for play-confirm wait)", seconds);
  }
  if (auto sought = transport_seek(areas, network, state, copied.id, seconds, wire); !sought) {
    CORVANE_LOG_WARN(kTransportResumeTarget, "play: WiiM resume Seek to {}s failed: {}", seconds, sought.error().message);
    return;
  }
  const std::uint64_t reported = stop_for_pause::resume_seek::read_rel_time_ms(wire, control_url);
  if (reported + kLatchTolerance >= latch) {
    CORVANE_LOG_INFO(kTransportResumeTarget, "play: WiiM resume \u2014 GetPositionInfo {}ms honors latch {}ms (Seek REL_TIME {}s)",
                     reported, latch, seconds);
    return;
  }
  CORVANE_LOG_WARN(kTransportResumeTarget, "play: WiiM resume \u2014 GetPositionInfo {}ms < latch {}ms \u2212 2s; retry Seek once",
                   reported, latch);
  if (auto retried = transport_seek(areas, network, state, copied.id, seconds, wire); !retried) {
    CORVANE_LOG_WARN(kTransportResumeTarget, "play: WiiM resume Seek retry to {}s failed: {}", seconds, retried.error().message);
    stop_for_pause::resume_seek::emit_resume_seek_ignored_beacon(copied.id, identity->name, identity_profile, latch,
                                                                 reported, seconds, true);
    return;
  }
  const std::uint64_t reported_again = stop_for_pause::resume_seek::read_rel_time_ms(wire, control_url);
  if (reported_again + kLatchTolerance < latch) {
    stop_for_pause::resume_seek::emit_resume_seek_ignored_beacon(copied.id, identity->name, identity_profile, latch,
                                                                 reported_again, seconds, true);
  } else {
    CORVANE_LOG_INFO(kTransportResumeTarget, "play: WiiM resume \u2014 retry GetPositionInfo {}ms honors latch {}ms", reported_again,
                     latch);
  }
}

}  // namespace

Status avtransport_resume(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
                          control_url::ControlUrlNetwork& network, const SharedState& state, const play_wire::PlayWire& wire,
                          const renderer::Renderer& renderer) {
  std::optional<std::uint32_t> seek_seconds;
  if (renderer.uses_stop_for_pause) {
    auto& positions = transport::runtime_of(*state).pause_positions;
    if (const auto latched = stop_for_pause::take_pause_position_ms(positions, renderer.id); latched && *latched >= 1000) {
      seek_seconds = static_cast<std::uint32_t>(*latched / 1000);
    }
    if (renderer.last_uri) {
      CORVANE_LOG_INFO(kTransportResumeTarget, "play: WiiM resume \u2014 re-sending SetAVTransportURI before Play");
      if (auto set = avtransport_for(network, state, wire, renderer.id)
                         .set_av_transport_uri(*renderer.last_uri, renderer.last_uri_metadata.value_or(""));
          !set) {
        return fail(fmt::format("WiiM resume SetAVTransportURI failed: {}", set.error().message));
      }
      wire.pause(kResetSettle);
    }
  }
  if (auto played = send_play(network, state, wire, renderer.id, true); !played) return played;
  if (seek_seconds) seek_back(areas, diagnostics, network, state, wire, renderer, *seek_seconds);
  return {};
}

Status play(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
            control_url::ControlUrlNetwork& network, const SharedState& state, std::string_view renderer_id,
            const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("play", fmt::format("play \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  Status resumed;
  if (areas.local_holds().is_active(renderer_id)) {
    resumed = hold_release(areas, network, state, wire, *renderer);
  } else {
    const renderer_driver::RendererDriver& driver = renderer_driver::driver_for(renderer::transport_kind_of(*renderer));
    CommandRoads roads(areas, network, state, wire, diagnostics);
    resumed = driver.resume(roads.call_for(*renderer));
    if (!driver.rearms_monitor_after_resume()) return resumed;
  }
  // Pause ended the renderer's watch; without it no position or track end would follow.
  if (resumed) rearm_transport_monitor(areas, state, renderer_id, "resume");
  return resumed;
}

}  // namespace corvane::commands
