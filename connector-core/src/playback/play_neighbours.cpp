#include "playback/play_neighbours.hpp"

#include "common/installed_hooks.hpp"

namespace corvane::play_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

std::vector<hook_slots::Slot> slots(const Neighbours& set) {
  return hook_slots::every_slot_of<Neighbours>({
      {"monitors.abort_all_transport_monitors", bool(set.monitors.abort_all_transport_monitors)},
      {"monitors.start_transport_monitor", bool(set.monitors.start_transport_monitor)},
      {"monitors.start_exclusive_evidence_monitor", bool(set.monitors.start_exclusive_evidence_monitor)},
      {"monitors.arm_transport_monitor_for_renderer", bool(set.monitors.arm_transport_monitor_for_renderer)},
      {"monitors.clear_track_end_session", bool(set.monitors.clear_track_end_session)},
      {"diagnostics.network_session_transcode_failed", bool(set.diagnostics.network_session_transcode_failed)},
      {"diagnostics.schedule_incident_snapshot", bool(set.diagnostics.schedule_incident_snapshot)},
      {"track_advance.note_last_playback_session", bool(set.track_advance.note_last_playback_session)},
      {"track_advance.take_plain_advance_pending", bool(set.track_advance.take_plain_advance_pending)},
      {"track_advance.spawn_plain_advance_confirm", bool(set.track_advance.spawn_plain_advance_confirm)},
      {"field_reports.send_field_report", bool(set.field_reports.send_field_report)},
      {"field_reports.flush_listening_field_report_for", bool(set.field_reports.flush_listening_field_report_for)},
      {"exclusive.exclusive_play_url", bool(set.exclusive.exclusive_play_url)},
      {"exclusive.should_skip_play_uri_exclusive_reopen", bool(set.exclusive.should_skip_play_uri_exclusive_reopen)},
      {"exclusive.stop_local_exclusive_playback", bool(set.exclusive.stop_local_exclusive_playback)},
      {"bluos.play_url", bool(set.bluos.play_url)},
      {"bluos.clear_queue", bool(set.bluos.clear_queue)},
      {"bluos.stop", bool(set.bluos.stop)},
      {"bluos.seek", bool(set.bluos.seek)},
      {"bluos.probe_device", bool(set.bluos.probe_device)},
      {"probes.probe_upnp_for_sood_device_ondemand", bool(set.probes.probe_upnp_for_sood_device_ondemand)},
      {"probes.rediscovery_probe", bool(set.probes.rediscovery_probe)},
      {"probes.query_intelligence", bool(set.probes.query_intelligence)},
      {"probes.apply_guidance_to_renderer", bool(set.probes.apply_guidance_to_renderer)},
      {"probes.guided_probe", bool(set.probes.guided_probe)},
      {"probes.probe_upnp_ports", bool(set.probes.probe_upnp_ports)},
      {"library.provisional_catalog_action_error", bool(set.library.provisional_catalog_action_error)},
      {"library.refresh_source_health_for_file", bool(set.library.refresh_source_health_for_file)},
      {"library.check_file_source_health", bool(set.library.check_file_source_health)},
      {"library.attempt_play_time_remount_for_file", bool(set.library.attempt_play_time_remount_for_file)},
  });
}

}  // namespace corvane::play_neighbours
