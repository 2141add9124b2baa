#include "playback/stream_urls.hpp"

#include "playback/queued_setnext.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "playback/playback_areas.hpp"
#include "playback/playback_upnp_didl.hpp"
#include "playback/transport.hpp"
#include "renderers/capabilities/advertised_sink_mime.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::playback_strategy {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A stream URL of this proxy: its session is registered here.
bool is_own_stream_url(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view url) {
  const auto session_id = proxy::session_id_from_stream_url(url);
  if (!session_id) return false;
  auto map = sessions.lock();
  return map->contains(*session_id);
}

}  // namespace

bool wants_plain_protocol_info(const renderer::Renderer& renderer) {
  return renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::wants_plain_protocol_info) ||
         contains(renderer.control_url, "Rygel");
}

bool is_sonos_renderer(const renderer::Renderer& renderer) {
  return renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_sonos);
}

bool is_denon_heos_renderer(const renderer::Renderer& renderer) {
  return renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_denon_heos);
}

bool is_linkplay_technology_renderer(const renderer::Renderer& renderer) {
  return renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_linkplay_technology);
}

Result<ResolvedUrls> resolve_urls(const renderer::Renderer& renderer, const TrackParams& track,
                                  app_state_lock::AppStateLock& state, std::uint16_t proxy_port, bool primary) {
  ResolvedUrls resolved;
  resolved.plain_protocol_info = wants_plain_protocol_info(renderer);
  resolved.is_sonos = is_sonos_renderer(renderer);
  resolved.is_denon_heos = is_denon_heos_renderer(renderer);
  resolved.format_id = track.format_id == 27 && resolved.is_sonos ? 6 : track.format_id;
  resolved.proxy_port = proxy_port;
  const std::string_view mime = default_mime_for_format(resolved.format_id);

  const auto need = transport::renderer_needs_http_proxy(renderer::device_profile_of(renderer));
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state.lock();
    if (locked) sessions = (*locked)->proxy_sessions;
  }
  const bool https = track.uri.starts_with("https://");
  // The proxy relays from no address of this computer: a renderer is handed such an origin as
  // it is, and fetches it itself.
  const bool relays_plain_origin = need.needed && track.uri.starts_with("http://") && proxy_port != 0 && sessions &&
                                   !is_own_stream_url(*sessions, track.uri) &&
                                   !proxy::is_origin_at_own_lan_address(*proxy::runtime_of(state).lan_address, track.uri);
  if ((need.needed && https) || relays_plain_origin) {
    auto report = proxy::network_fetch_report_context_from_fields(
        *proxy::runtime_of(state).bound_port, renderer.name, renderer.ip, renderer.manufacturer, renderer.model,
        renderer.transport_type, renderer.id, renderer.control_url, proxy_port, renderer::device_profile_of(renderer));
    report.gapless_prefetch = !primary;
    resolved.fetch_report = report;
    if (proxy_port == 0) return fail(std::string(kProxyNotStartedHttps));
    if (!sessions) return fail(std::string(kPoisonedLockText));
    auto proxied = proxy::register_stream(proxy::runtime_of(state), state.playback().fetch_report_listener(), sessions, track.uri, renderer.ip, proxy_port, report);
    if (!proxied) return std::move(proxied).error();
    resolved.proxied_url = *proxied;
  }
  resolved.stream_url = resolved.proxied_url.value_or(track.uri);
  resolved.direct_url = track.uri;
  resolved.protocol_info = renderer_capabilities::advertised_sink_mime::resolve_setavt_protocol_info(
      mime, renderer.caps, renderer.sink_protocols, renderer::device_profile_of(renderer), resolved.plain_protocol_info);
  resolved.duration_attr = transport::format_duration_attr(track.duration_secs);
  return resolved;
}

Result<UpnpDelivery> build_upnp_delivery(PlaybackStrategy strategy, const renderer::Renderer& renderer,
                                         const TrackParams& track, app_state_lock::AppStateLock& state,
                                         std::uint16_t proxy_port, std::string_view item_id, bool primary) {
  auto resolved = resolve_urls(renderer, track, state, proxy_port, primary);
  if (!resolved) return std::move(resolved).error();
  UpnpDelivery delivery;
  delivery.strategy = strategy;
  delivery.uri = playback_upnp_didl::stream_url_for_strategy(strategy, resolved->direct_url, resolved->stream_url);
  delivery.metadata = playback_upnp_didl::build_upnp_didl_for_strategy(strategy, track, *resolved, item_id);
  return delivery;
}

PlayDeliveryContext play_delivery_context(app_state_lock::AppStateLock& state, std::string_view renderer_id) {
  PlayDeliveryContext context;
  const std::string id(renderer_id);
  std::optional<renderer::Renderer> record;
  {
    auto locked = state.lock();
    if (!locked) return context;
    const auto found = (*locked)->renderers.find(id);
    if (found == (*locked)->renderers.end()) return context;
    record = found->second;
  }
  const auto queued = setnext_boundary::queued_setnext_from(*record);
  context.setnext_queued = queued && !queued->next_uri.empty();
  context.last_uri = record->last_uri;
  return context;
}

}  // namespace corvane::playback_strategy
