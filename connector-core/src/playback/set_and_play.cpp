#include "playback/set_and_play.hpp"

#include <map>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "logging/logging.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/stop_play_class.hpp"
#include "playback/transport.hpp"
#include "proxy/listener.hpp"

namespace corvane::playback_strategy {
namespace {

constexpr std::string_view kSetAndPlayTarget = "corvane_connector_core::soap";

std::optional<std::uint32_t> read_last_format(LastPlayFormats& last_formats, std::string_view renderer_id) {
  auto formats = last_formats.lock();
  if (formats.was_poisoned()) return std::nullopt;
  const auto found = formats->find(renderer_id);
  if (found == formats->end()) return std::nullopt;
  return found->second;
}

void record_format(LastPlayFormats& last_formats, std::string_view renderer_id, std::uint32_t format_id) {
  auto formats = last_formats.lock();
  if (formats.was_poisoned()) return;
  (*formats)[std::string(renderer_id)] = format_id;
}

std::string debug_optional(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Same track, and the renderer still plays it: a Stop or a pause leaves the URL recorded,
// and setting it again is then the only way to play it.
bool same_track_still_playing(const play_wire::PlayWire& wire, const SetAndPlayRequest& request) {
  if (!request.previous_stream_url || request.setnext_queued) return false;
  const std::string_view previous = ascii::trim(*request.previous_stream_url);
  if (previous.empty() || !transport_advance_guard::uri_same_track(previous, request.uri)) return false;
  const auto state = wire.transport_state(request.control_url);
  if (state && (*state == "PLAYING" || *state == "TRANSITIONING")) return true;
  CORVANE_LOG_INFO(kSetAndPlayTarget, "[SOAP] same track already set on {} but transport state={} \u2014 setting it again",
                   request.name, state ? *state : state.error().message);
  return false;
}

}  // namespace

Result<transport_advance_guard::SetUriAction> execute_upnp_set_and_play(const play_wire::PlayWire& wire,
                                                                        playback::PlayDiagnostics* listener,
                                                                        const proxy::ProxyRuntime& proxy,
                                                                        LastPlayFormats& last_formats,
                                                                        const SetAndPlayRequest& request) {
  if (same_track_still_playing(wire, request)) {
    transport_advance_guard::emit_set_uri_suppressed(request.renderer_id, transport_advance_guard::kSameTrackAlreadyLoaded);
    return transport_advance_guard::SetUriAction{true, std::string(transport_advance_guard::kSameTrackAlreadyLoaded)};
  }
  // Only past the same-track check: a suppressed set leaves the renderer on its stream.
  proxy.handed_streams->hand(request.renderer_id, request.uri);
  if (!request.profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set)) {
    pre_set_stop::stop_and_wait_before_set_uri(wire, request.control_url, request.name);
  }
  const auto avt = wire.avtransport(request.control_url);
  if (auto set = avt.set_av_transport_uri(request.uri, transport::xml_escape(request.metadata)); !set) {
    return fail(fmt::format("SetAVTransportURI failed: {}", set.error().message));
  }
  const soap::PlaySequence sequence = play_confirm_wait::play_sequence_on(wire, listener, proxy);
  sequence.wait_for_uri_loaded(request.control_url);

  if (request.resync_delay_ms == 0) {
    record_format(last_formats, request.renderer_id, request.format_id);
  } else {
    const auto previous = read_last_format(last_formats, request.renderer_id);
    record_format(last_formats, request.renderer_id, request.format_id);
    if (previous && *previous != request.format_id) {
      CORVANE_LOG_INFO("corvane_connector_core::resync", "[resync] {} format_id {} \u2192 {} \u2014 waiting {}ms before Play",
                       request.renderer_id, debug_optional(previous), request.format_id, request.resync_delay_ms);
      if (!wire.pause(std::chrono::milliseconds(request.resync_delay_ms))) return fail(std::string(kHttpCancelledText));
    }
  }
  if (auto played = stop_play_class::upnp_play_after_set_if_needed(wire, listener, proxy, request.control_url,
                                                                   request.profile, request.manufacturer, request.name);
      !played) {
    return fail(fmt::format("Play failed: {}", played.error().message));
  }
  soap::RendererIdentity identity{request.name, request.profile};
  if (auto confirmed = sequence.confirm_upnp_play_started(request.control_url, request.uri, request.metadata, identity);
      !confirmed) {
    return std::move(confirmed).error();
  }
  return transport_advance_guard::SetUriAction{false, {}};
}

}  // namespace corvane::playback_strategy
