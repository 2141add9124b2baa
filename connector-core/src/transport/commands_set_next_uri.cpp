#include "transport/commands_set_next_uri.hpp"

#include <fmt/format.h>

#include "playback/transport_advance_guard.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/play_uri.hpp"
#include "playback/play_uri_guards.hpp"
#include "playback/playback_runtime.hpp"
#include "playback/stream_urls.hpp"
#include "playback/transport.hpp"
#include "proxy/port_state.hpp"
#include "registry/renderer_registry.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_settings_types.hpp"
#include "transport/local_setnext_delivery.hpp"
#include "proxy/listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kCommandsSetNextUriTarget = "corvane_connector_core::set_next_uri";

using playback_strategy::PlaybackStrategy;

Result<renderer_registry::LookupResult> find_renderer(const SharedState& state, const play_wire::PlayWire& wire,
                                                      std::string_view renderer_id) {
  auto lookup = renderer_registry::lookup_renderer(state, renderer_id);
  if (lookup) return lookup;
  const std::string& error = lookup.error().message;
  if (error.find("Renderer") == std::string::npos || error.find("not found") == std::string::npos) return lookup;
  transport_advance_guard::emit_advance_retry(renderer_id, "renderer_not_found", 1);
  for (std::uint32_t attempt = 2; attempt <= 4; ++attempt) {
    if (!wire.pause(std::chrono::milliseconds(250 * attempt))) return lookup;
    lookup = renderer_registry::lookup_renderer(state, renderer_id);
    if (lookup) {
      transport_advance_guard::emit_advance_recovered(renderer_id, lookup->canonical_id, attempt);
      return lookup;
    }
  }
  return lookup;
}

void wait_after_play(const SharedState& state, const play_wire::PlayWire& wire, std::string_view renderer_id,
                     const std::string& name) {
  auto again = renderer_registry::lookup_renderer(state, renderer_id);
  if (!again || !again->renderer.avt_supports_set_next) return;
  const auto played = playback::runtime_of(*state).play_uri_guards.last_play_ok(again->canonical_id);
  std::uint64_t elapsed = 0;
  if (played) {
    const auto since = std::chrono::steady_clock::now() - *played;
    elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  const auto delay = static_cast<std::uint64_t>(kPostPlayDelay.count());
  if (elapsed >= delay) return;
  CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] post-Play delay {}ms for '{}' (elapsed since Play OK: {}ms)",
                   delay - elapsed, name, elapsed);
  wire.pause(std::chrono::milliseconds(delay - elapsed));
}

void record_queued(const SharedState& state, const std::string& renderer_id, const SetNextUriRequest& request,
                   const std::string& next_stream_uri, const std::string& next_track_uri) {
  auto locked = state->lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(renderer_id);
  if (found == (*locked)->renderers.end()) return;
  auto& record = found->second;
  record.queued_next_uri = next_stream_uri;
  record.queued_next_source_uri = next_track_uri;
  record.queued_next_title = request.title;
  record.queued_next_text_a = request.artist;
  record.queued_next_text_b = request.album;
  record.queued_next_text_c = request.art_url;
  record.queued_next_number_a = request.format_id;
  record.queued_next_number_b = request.duration_secs;
}

}  // namespace

Status set_next_uri(playback::PlayDiagnostics* diagnostics, const SharedState& state, const SetNextUriRequest& request,
                    const play_wire::PlayWire& wire) {
  auto first = find_renderer(state, wire, request.renderer_id);
  if (!first) return std::move(first).error();
  const std::string resolved_id = first->canonical_id;
  const std::string control_url = first->renderer.control_url;
  const std::string name = first->renderer.name;
  if (control_url.empty()) return fail("No AVTransport URL for this renderer");
  if (!first->renderer.gapless_enabled) {
    CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] skipped \u2014 gapless disabled for {}", resolved_id);
    return {};
  }
  if (!first->renderer.avt_supports_set_next) {
    CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] skipped \u2014 AVTransport SCPD has no SetNextAVTransportURI ({})", name);
    return {};
  }
  wait_after_play(state, wire, request.renderer_id, name);

  auto third = renderer_registry::lookup_renderer(state, request.renderer_id);
  if (!third) return std::move(third).error();
  renderer::Renderer renderer = third->renderer;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::uint16_t state_port = 0;
  bool force_pcm_for_dsd = false;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    state::device_settings_types::apply_device_settings(renderer, (*locked)->device_settings);
    sessions = (*locked)->proxy_sessions;
    state_port = (*locked)->proxy_port;
    force_pcm_for_dsd = (*locked)->force_pcm_for_dsd;
  }
  const std::uint16_t bound = proxy::runtime_of(*state).bound_port->get();
  if (bound != 0 && state_port != 0 && bound != state_port) {
    CORVANE_LOG_WARN(kCommandsSetNextUriTarget, "[Proxy] AppState proxy_port {} stale \u2014 using live bound port {}", state_port, bound);
  }
  const std::uint16_t port = bound != 0 ? bound : state_port;

  const bool local = local_setnext_delivery::is_local_file_path(request.uri);
  // The next track as the renderer is handed it: the library file's path, or the admitted URL.
  std::string next_track_uri;
  Result<playback_strategy::UpnpDelivery> delivery = fail("no delivery");
  if (local) {
    local_setnext_delivery::LocalTrack track{request.uri,          request.title,       request.artist,
                                             request.album,        request.art_url,     request.format_id,
                                             request.duration_secs, request.sample_rate, request.bit_depth,
                                             request.channel_count, request.file_size,   force_pcm_for_dsd};
    delivery = local_setnext_delivery::build_local_setnext_delivery(renderer, track, *state, sessions, port);
    if (!delivery) {
      CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] local SetNext delivery failed renderer={} reason={}", resolved_id,
                       delivery.error().message);
      return std::move(delivery).error();
    }
  } else {
    auto admitted = admitted_stream_url(request.uri, port);
    if (!admitted) {
      CORVANE_LOG_WARN(kCommandsSetNextUriTarget, "[set_next_uri] refused renderer={} reason={}", resolved_id,
                       admitted.error().message);
      return std::move(admitted).error();
    }
    next_track_uri = std::move(*admitted);
    const auto known = renderer.last_successful_strategy
                           ? playback_strategy::strategy_from_json_text(*renderer.last_successful_strategy)
                           : std::nullopt;
    playback_strategy::TrackParams track;
    track.uri = next_track_uri;
    track.title = request.title;
    track.artist = request.artist;
    track.album = request.album;
    track.art_url = request.art_url;
    track.format_id = request.format_id;
    track.duration_secs = request.duration_secs;
    track.start_seconds = 0;
    delivery = playback_strategy::build_upnp_delivery(known.value_or(PlaybackStrategy::FullMetadataProxied), renderer,
                                                      track, *state, port, local_setnext_delivery::kNextItemId, false);
    if (!delivery) return std::move(delivery).error();
  }
  const std::string_view strategy = playback_strategy::strategy_name(delivery->strategy);
  if (delivery->strategy == PlaybackStrategy::FullMetadataDirectUrl) {
    CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] using known-good strategy {} \u2014 direct upstream URL (no LAN proxy)",
                     strategy);
  } else if (local) {
    CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] using strategy {} \u2014 local file LAN proxy (reason=local library gapless)",
                     strategy);
  } else if (next_track_uri.starts_with("https://")) {
    CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] using strategy {} \u2014 HTTPS\u2192HTTP proxy (reason=renderer profile)",
                     strategy);
  }
  // DIDL carries signed stream URLs: only their redacted form reaches the log.
  CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "[set_next_uri] DIDL ({}ch) strategy={}: {}", delivery->metadata.size(), strategy,
                   log_sanitizer::redact_stream_secrets(delivery->metadata.substr(0, 500)));
  CORVANE_LOG_INFO(kCommandsSetNextUriTarget, "set_next_uri: renderer={} title={} artist={}", resolved_id, request.title, request.artist);
  const Status sent = play_confirm_wait::play_sequence_on(wire, diagnostics, proxy::runtime_of(*state))
                          .set_next_av_transport_uri(
      control_url, delivery->uri, transport::xml_escape(delivery->metadata), name);
  if (!sent) return sent;
  record_queued(state, resolved_id, request, delivery->uri,
                local ? local_setnext_delivery::normalize_local_file_path(request.uri) : next_track_uri);
  return {};
}

}  // namespace corvane::commands
