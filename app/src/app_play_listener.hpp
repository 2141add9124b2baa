#pragma once
// The app's answer to the play road: the transport monitors, track advance, field reports,
// the exclusive local output, BluOS players, the endpoint probes and cloud guidance, the boot
// catalogue and source health all live in this process.

#include <memory>

#include "advance/last_playback_session.hpp"
#include "app_fetch_report_listener.hpp"
#include "common/background_tasks.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "local_library/sources/source_health.hpp"
#include "platform/shell.hpp"
#include "playback/play_listener.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::app {

class AppPlayListener final : public playback::TransportMonitors,
                              public playback::PlayAdvance,
                              public playback::FieldReports,
                              public playback::ExclusiveOutput,
                              public playback::BluosPlayer,
                              public control_url::ControlUrlNetwork,
                              public playback::EndpointProbes,
                              public playback::LibraryGate,
                              public playback::ShareRemount,
                              public playback::PlayDiagnostics {
 public:
  // Source-health changes found while a file is played are told to the web view of `app`; the
  // zone played on is remembered by the last session's recorder; the boot catalogue is the one
  // `core` holds; an unconfirmed play is reported to `incidents`.
  AppPlayListener(const platform::shell::AppHandle& app,
                  std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                  std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                  std::shared_ptr<incident_reports::IncidentOutbox> incidents);

  void abort_all_transport_monitors(const playback::SharedState& state, std::string_view reason) override;
  void start_transport_monitor(const playback::SharedState& state,
                               const playback::MonitorStart& start) override;
  void start_exclusive_evidence_monitor(const playback::SharedState& state, std::string_view renderer_id,
                                        std::uint32_t duration_secs) override;
  void arm_transport_monitor_for_renderer(const playback::SharedState& state,
                                          const renderer::Renderer& renderer, std::uint32_t duration_secs,
                                          std::string_view reason) override;
  void clear_track_end_session(const playback::SharedState& state, std::string_view renderer_id) override;

  void note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) override;
  bool take_plain_advance_pending(const playback::SharedState& state, std::string_view renderer_id) override;
  void spawn_plain_advance_confirm(const playback::SharedState& state, std::string_view renderer_id,
                                   std::optional<std::string> control_url,
                                   const playback_strategy::TrackParams& track) override;

  void send_field_report(const playback::SharedState& state, const renderer::Renderer& renderer, bool success,
                         std::optional<std::string> note) override;
  void flush_listening_field_report_for(const playback::SharedState& state,
                                        std::string_view renderer_id) override;

  Status exclusive_play_url(const playback::SharedState& state, const renderer::Renderer& renderer,
                            std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) override;
  bool should_skip_play_uri_exclusive_reopen(const playback::SharedState& state, std::string_view uri) override;
  void stop_local_exclusive_playback(const playback::SharedState& state) override;

  Status bluos_play_url(std::string_view ip, std::string_view url, std::string_view title, std::string_view artist,
                        std::string_view album, const std::optional<std::string>& art_url) override;
  Status bluos_clear_queue(std::string_view ip) override;
  Status bluos_stop(std::string_view ip) override;
  Status bluos_seek(std::string_view ip, std::uint32_t seconds) override;
  bool bluos_probe_device(std::string_view ip) override;

  void refresh_renderer_control_urls_from_location(const playback::SharedState& state,
                                                   const std::string& renderer_id) override;
  void probe_upnp_for_sood_device_ondemand(const playback::SharedState& state, const std::string& renderer_id,
                                           const std::string& ip,
                                           const std::vector<std::uint16_t>& hint_ports) override;
  bool rediscovery_probe(const playback::SharedState& state, const std::string& ip) override;
  std::optional<intelligence::IntelligenceGuidance> query_intelligence(
      const renderer::Renderer& renderer, const intelligence::IntelligenceCache& cache) override;
  void apply_guidance_to_renderer(renderer::Renderer& renderer,
                                  const intelligence::IntelligenceGuidance& guidance) override;
  std::pair<std::string, std::string> guided_probe(const std::string& ip,
                                                   const intelligence::IntelligenceGuidance& guidance,
                                                   const std::vector<std::uint16_t>& hint_ports) override;
  std::optional<std::pair<std::string, std::string>> probe_upnp_ports(
      const std::string& ip, const std::vector<std::uint16_t>& ports) override;

  std::optional<std::string> provisional_catalog_action_error(std::string_view action) override;
  void refresh_source_health_for_file(std::string_view path) override;
  std::optional<std::string> check_file_source_health(std::string_view path) override;
  bool attempt_play_time_remount_for_file(std::string_view path) override;
  // The play sequence's transcode diagnostics wait for incident diagnostics: until then the app
  // answers as a process without them.
  bool network_session_transcode_failed(std::string_view) override { return false; }
  void schedule_incident_snapshot(std::string_view trigger) override {
    incidents_->schedule_incident_snapshot_for_device(trigger);
  }
  proxy::FetchReportListener& fetch_report_listener() { return fetch_report_listener_; }

 private:
  AppFetchReportListener fetch_report_listener_;
  const source_health::SourceHealthHooks source_health_hooks_;
  const std::shared_ptr<last_playback_session::SessionRecorder> last_session_;
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> core_;
  const std::shared_ptr<incident_reports::IncidentOutbox> incidents_;
  // The field reports still being posted; joined (a post under way cancelled) when this goes.
  runtime::BackgroundTasks report_posts_;
};

// The app's play road: `listener` answers every part of it.
std::shared_ptr<playback::PlaybackAreas> app_playback(const std::shared_ptr<AppPlayListener>& listener);

}  // namespace corvane::app
