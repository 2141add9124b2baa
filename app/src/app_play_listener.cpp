#include "app_play_listener.hpp"

#include "advance/play_advance.hpp"
#include "discovery/control_url_refresh.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "neighbour_hooks.hpp"
#include "playback/local_native_playback.hpp"
#include "playback/play_parts.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/program_probes.hpp"
#include "renderers/upnp/sood_upnp_probe.hpp"
#include "shell_event_emitter.hpp"
#include "state/app_state_lock.hpp"
#include "transport/bluos_player.hpp"
#include "transport/play_monitors.hpp"

namespace corvane::app {

AppPlayListener::AppPlayListener(const platform::shell::AppHandle& app,
                                 std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                 listening_evidence::ListeningEvidence& evidence)
    : fetch_report_listener_(app),
      source_health_hooks_(hooks::library_source_health_hooks(std::make_shared<ShellEventSink>(app),
                                                              app.state<local_library::LibraryRuntime>())),
      core_(std::move(core)),
      evidence_(evidence) {}

Status AppPlayListener::exclusive_play_url(const playback::SharedState& state,
                                           const renderer::Renderer& renderer, std::string_view uri,
                                           std::uint32_t rate, std::uint32_t bits, bool is_dsd) {
  return local_native_playback::exclusive_play_url(evidence_, state, uri, renderer, rate, bits, is_dsd);
}

bool AppPlayListener::should_skip_play_uri_exclusive_reopen(const playback::SharedState& state,
                                                             std::string_view uri) {
  return local_native_playback::should_skip_play_uri_exclusive_reopen(state, uri);
}

void AppPlayListener::stop_local_exclusive_playback(const playback::SharedState& state) {
  (void)local_output::exclusive_engine_of(*state).stop();
}

void AppPlayListener::refresh_renderer_control_urls_from_location(const playback::SharedState& state,
                                                                  const std::string& renderer_id) {
  upnp::DescriptionFetchContext fetch;
  fetch.services = upnp::program_renderer_probes_of(*state);
  (void)upnp::refresh_renderer_control_urls_from_location(renderer_id, state, fetch);
}

void AppPlayListener::probe_upnp_for_sood_device_ondemand(const playback::SharedState& state,
                                                          const std::string& renderer_id, const std::string& ip,
                                                          const std::vector<std::uint16_t>& hint_ports) {
  // The on-demand probe has no emitter and starts no monitor.
  upnp::probe_upnp_for_sood_device_ondemand(
      ip, renderer_id,
      {state, nullptr, upnp::no_discovery_listener(), upnp::program_renderer_probes_of(*state)}, hint_ports);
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

std::shared_ptr<playback::PlaybackAreas> app_playback(
    transport::TransportAreas& transport, const std::shared_ptr<AppPlayListener>& listener, std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
    std::shared_ptr<last_playback_session::SessionRecorder> last_session,
    std::shared_ptr<field_report::ListeningReportPosts> reports,
    std::shared_ptr<incident_reports::IncidentOutbox> incidents) {
  playback::PlaybackAreas::Parts parts;
  parts.monitors = std::make_shared<transport::PlayMonitors>(transport);
  parts.advance = std::make_shared<plain_advance_confirm::PlayTrackAdvance>(transport, std::move(last_session), reports);
  parts.field_reports = std::move(reports);
  parts.exclusive_output = listener;
  // The transport side outlives the play road built on it: held by reference, as the monitors are.
  parts.exclusive_events = std::shared_ptr<playback::ExclusivePlayEvents>(std::shared_ptr<void>(), &transport);
  parts.bluos = std::make_shared<transport::BlockingBluosPlayer>();
  parts.control_url_network = listener;
  parts.probes = std::make_shared<playback::RendererEndpointProbes>();
  parts.library = listener;
  parts.share_remount = std::make_shared<playback::LibraryShareRemount>(std::move(core));
  parts.diagnostics = std::make_shared<playback::IncidentPlayDiagnostics>(std::move(incidents));
  parts.fetch_reports = std::shared_ptr<proxy::FetchReportListener>(listener, &listener->fetch_report_listener());
  return std::make_shared<playback::PlaybackAreas>(std::move(parts));
}

}  // namespace corvane::app
