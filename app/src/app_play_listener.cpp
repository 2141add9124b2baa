#include "app_play_listener.hpp"

#include "advance/last_playback_session.hpp"
#include "advance/plain_advance_confirm.hpp"
#include "renderers/discovery_dependencies.hpp"
#include "discovery/control_url_refresh.hpp"
#include "discovery/unicast_rescue.hpp"
#include "fleet/field_report.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_library/sources/source_wake.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "neighbour_hooks.hpp"
#include "playback/local_native_playback.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "renderers/guided_probes.hpp"
#include "renderers/raat/raat_probe_dependencies.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/upnp/sood_upnp_probe.hpp"
#include "shell_event_emitter.hpp"
#include "state/app_state_lock.hpp"
#include "state/auth_token.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app {
namespace {

// The state's set of renderers already field-reported in this run.
field_report::ReportedDevices reported_devices_in(const playback::SharedState& state) {
  if (!state) return nullptr;
  auto locked = state->lock();
  if (!locked) return nullptr;
  return (*locked)->reported_devices;
}

}  // namespace

AppPlayListener::AppPlayListener(const platform::shell::AppHandle& app,
                                 std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                                 std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                 std::shared_ptr<incident_reports::IncidentOutbox> incidents)
    : fetch_report_listener_(app),
      source_health_hooks_(hooks::library_source_health_hooks(std::make_shared<ShellEventSink>(app),
                                                              app.state<local_library::LibraryRuntime>())),
      last_session_(std::move(last_session)),
      core_(std::move(core)),
      incidents_(std::move(incidents)) {}

void AppPlayListener::abort_all_transport_monitors(const playback::SharedState& state,
                                                   std::string_view reason) {
  commands::abort_all_transport_monitors(state, reason);
}

void AppPlayListener::start_transport_monitor(const playback::SharedState& state,
                                              const playback::MonitorStart& start) {
  commands::start_transport_monitor(
      state, {start.renderer_id, start.control_url, start.duration_secs, start.timer_mode, start.setnext_gapless});
}

void AppPlayListener::start_exclusive_evidence_monitor(const playback::SharedState& state,
                                                       std::string_view renderer_id, std::uint32_t duration_secs) {
  commands::start_exclusive_evidence_monitor(state, renderer_id, duration_secs);
}

void AppPlayListener::arm_transport_monitor_for_renderer(const playback::SharedState& state,
                                                         const renderer::Renderer& renderer,
                                                         std::uint32_t duration_secs, std::string_view reason) {
  commands::arm_transport_monitor_for_renderer(state, renderer.id, duration_secs, reason);
}

void AppPlayListener::clear_track_end_session(const playback::SharedState& state, std::string_view renderer_id) {
  if (state) transport_events::clear_track_end_session(state->transport(), renderer_id);
}

void AppPlayListener::note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) {
  last_session_->note(id, name, type, std::nullopt);
}

bool AppPlayListener::take_plain_advance_pending(const playback::SharedState& state,
                                                 std::string_view renderer_id) {
  return state && state->transport().plain_advance_watches().take_pending(renderer_id).has_value();
}

void AppPlayListener::spawn_plain_advance_confirm(const playback::SharedState& state,
                                                  std::string_view renderer_id,
                                                  std::optional<std::string> control_url,
                                                  const playback_strategy::TrackParams& track) {
  if (!control_url) return;
  (void)plain_advance_confirm::spawn_plain_advance_confirm(state, renderer_id, std::move(*control_url), track);
}

void AppPlayListener::send_field_report(const playback::SharedState& state, const renderer::Renderer& renderer,
                                        bool success, std::optional<std::string> note) {
  if (!state) return;
  field_report::send_field_report(state->transport().listening_evidence(),
                                  state->transport().gapless_coverage(), renderer, success, std::move(note),
                                  tunnel::load_auth_token(), reported_devices_in(state),
                                  field_report::post_field_reports_on(report_posts_));
}

void AppPlayListener::flush_listening_field_report_for(const playback::SharedState& state,
                                                       std::string_view renderer_id) {
  field_report::flush_listening_field_report_for(state, renderer_id, field_report::post_field_reports_on(report_posts_));
}

Status AppPlayListener::exclusive_play_url(const playback::SharedState& state,
                                           const renderer::Renderer& renderer, std::string_view uri,
                                           std::uint32_t rate, std::uint32_t bits, bool is_dsd) {
  return local_native_playback::exclusive_play_url(state, uri, renderer, rate, bits, is_dsd);
}

bool AppPlayListener::should_skip_play_uri_exclusive_reopen(const playback::SharedState& state,
                                                             std::string_view uri) {
  return local_native_playback::should_skip_play_uri_exclusive_reopen(state, uri);
}

void AppPlayListener::stop_local_exclusive_playback(const playback::SharedState& state) {
  (void)local_output::exclusive_engine_of(*state).stop();
}

Status AppPlayListener::bluos_play_url(std::string_view ip, std::string_view url, std::string_view title,
                                       std::string_view artist, std::string_view album,
                                       const std::optional<std::string>& art_url) {
  return bluesound::play_url({std::string(ip), std::string(url), std::string(title), std::string(artist),
                              std::string(album), art_url});
}

Status AppPlayListener::bluos_clear_queue(std::string_view ip) {
  return bluesound::clear_queue_blocking(std::string(ip));
}

Status AppPlayListener::bluos_stop(std::string_view ip) { return bluesound::stop_blocking(std::string(ip)); }

Status AppPlayListener::bluos_seek(std::string_view ip, std::uint32_t seconds) {
  return bluesound::seek_blocking(std::string(ip), seconds);
}

bool AppPlayListener::bluos_probe_device(std::string_view ip) {
  return bluesound::probe_device_blocking(std::string(ip));
}

void AppPlayListener::refresh_renderer_control_urls_from_location(const playback::SharedState& state,
                                                                  const std::string& renderer_id) {
  upnp::DescriptionFetchContext fetch;
  fetch.services = raat::discovery_probe_dependencies_with_raat(raat_code_signing::records_of(*state));
  (void)upnp::refresh_renderer_control_urls_from_location(renderer_id, state, fetch);
}

void AppPlayListener::probe_upnp_for_sood_device_ondemand(const playback::SharedState& state,
                                                          const std::string& renderer_id, const std::string& ip,
                                                          const std::vector<std::uint16_t>& hint_ports) {
  // The on-demand probe has no emitter and starts no monitor.
  upnp::probe_upnp_for_sood_device_ondemand(
      ip, renderer_id,
      {state, nullptr, upnp::no_discovery_listener(), raat::discovery_probe_dependencies_with_raat(raat_code_signing::records_of(*state))}, hint_ports);
}

bool AppPlayListener::rediscovery_probe(const playback::SharedState& state, const std::string& ip) {
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = raat::discovery_probe_dependencies_with_raat(raat_code_signing::records_of(*state));
  return upnp::unicast_rescue_probe_ip(ip, fetch).ok();
}

std::optional<intelligence::IntelligenceGuidance> AppPlayListener::query_intelligence(
    const renderer::Renderer& renderer, const intelligence::IntelligenceCache& cache) {
  return intelligence::query_intelligence(renderer, cache);
}

void AppPlayListener::apply_guidance_to_renderer(renderer::Renderer& renderer,
                                                 const intelligence::IntelligenceGuidance& guidance) {
  intelligence::apply_guidance_to_renderer(renderer, guidance);
}

std::pair<std::string, std::string> AppPlayListener::guided_probe(const std::string& ip,
                                                                  const intelligence::IntelligenceGuidance& guidance,
                                                                  const std::vector<std::uint16_t>& hint_ports) {
  return intelligence::guided_probe(ip, guidance, hint_ports);
}

std::optional<std::pair<std::string, std::string>> AppPlayListener::probe_upnp_ports(
    const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return intelligence::probe_upnp_ports(ip, ports);
}

std::optional<std::string> AppPlayListener::provisional_catalog_action_error(std::string_view action) {
  namespace snapshot = local_library::boot_catalog_snapshot;
  if (!snapshot::provisional_answers_apply(core_->boot_snapshot)) return std::nullopt;
  return snapshot::provisional_catalog_action_error(core_->boot_snapshot, action);
}

void AppPlayListener::refresh_source_health_for_file(std::string_view path) {
  source_health::refresh_source_health_for_file(path, source_health::monitored_sources_from_disk(),
                                                *hooks::library_source_health_map(), source_health_hooks_);
}

std::optional<std::string> AppPlayListener::check_file_source_health(std::string_view path) {
  const Status healthy = source_health::source_reachability::check_file_source_health(
      path, source_health::monitored_sources_from_disk(), *hooks::library_source_health_map());
  if (healthy) return std::nullopt;
  return healthy.error().message;
}

bool AppPlayListener::attempt_play_time_remount_for_file(std::string_view path) {
  return source_health::source_wake::attempt_play_time_remount_for_file(*core_, path);
}

std::shared_ptr<playback::PlaybackAreas> app_playback(const std::shared_ptr<AppPlayListener>& listener) {
  playback::PlaybackAreas::Parts parts;
  parts.monitors = listener;
  parts.advance = listener;
  parts.field_reports = listener;
  parts.exclusive_output = listener;
  parts.bluos = listener;
  parts.control_url_network = listener;
  parts.probes = listener;
  parts.library = listener;
  parts.share_remount = listener;
  parts.diagnostics = listener;
  parts.fetch_reports = std::shared_ptr<proxy::FetchReportListener>(listener, &listener->fetch_report_listener());
  return std::make_shared<playback::PlaybackAreas>(std::move(parts));
}

}  // namespace corvane::app
