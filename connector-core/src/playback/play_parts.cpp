#include "playback/play_parts.hpp"

#include "diagnostics/incident_outbox.hpp"
#include "discovery/unicast_rescue.hpp"
#include "local_library/sources/source_wake.hpp"
#include "proxy/network_session_watch.hpp"
#include "renderers/guided_probes.hpp"
#include "renderers/program_probes.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::playback {

bool RendererEndpointProbes::rediscovery_probe(const SharedState& state, const std::string& ip) {
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = upnp::program_renderer_probes_of(*state);
  return upnp::unicast_rescue_probe_ip(ip, fetch).ok();
}

std::optional<std::pair<std::string, std::string>> RendererEndpointProbes::probe_upnp_ports(
    const std::string& ip, const std::vector<std::uint16_t>& ports) {
  return intelligence::probe_upnp_ports(ip, ports);
}

LibraryShareRemount::LibraryShareRemount(std::shared_ptr<local_core_adapter::LocalCoreHandle> core)
    : core_(std::move(core)) {}

bool LibraryShareRemount::attempt_play_time_remount_for_file(std::string_view path) {
  return source_health::source_wake::attempt_play_time_remount_for_file(*core_, path);
}

IncidentPlayDiagnostics::IncidentPlayDiagnostics(std::shared_ptr<incident_reports::IncidentOutbox> incidents)
    : incidents_(std::move(incidents)) {}

bool IncidentPlayDiagnostics::network_session_transcode_failed(const proxy::NetworkSessionWatches& watches,
                                                               std::string_view stream_url) {
  return proxy::network_session_transcode_failed_for_stream_url(watches, stream_url);
}

void IncidentPlayDiagnostics::schedule_incident_snapshot(std::string_view trigger) {
  incidents_->schedule_incident_snapshot_for_device(trigger);
}

}  // namespace corvane::playback
