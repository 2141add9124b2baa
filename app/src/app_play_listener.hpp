#pragma once
// The app's own parts of the play road: the exclusive local output, the control-URL steps
// with their cloud guidance, and the boot catalogue's gate with the source health it tells the
// web view; and the play road the app builds with them and the core's parts.

#include <memory>

#include "advance/last_playback_session.hpp"
#include "app_fetch_report_listener.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "fleet/field_report.hpp"
#include "local_library/sources/source_health.hpp"
#include "platform/shell.hpp"
#include "playback/playback_areas.hpp"

namespace corvane::listening_evidence {
class ListeningEvidence;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::app {

class AppPlayListener final : public playback::ExclusiveOutput,
                              public control_url::ControlUrlNetwork,
                              public playback::LibraryGate {
 public:
  // Source-health changes found while a file is played are told to the web view of `app`; the
  // boot catalogue is the one `core` holds.
  // `evidence` is the listening evidence of the program's transport side, which outlives it.
  AppPlayListener(const platform::shell::AppHandle& app, std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                  listening_evidence::ListeningEvidence& evidence);

  Status exclusive_play_url(const playback::SharedState& state, const renderer::Renderer& renderer,
                            std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) override;
  bool should_skip_play_uri_exclusive_reopen(const playback::SharedState& state, std::string_view uri) override;
  void stop_local_exclusive_playback(const playback::SharedState& state) override;

  void refresh_renderer_control_urls_from_location(const playback::SharedState& state,
                                                   const std::string& renderer_id) override;
  void probe_upnp_for_sood_device_ondemand(const playback::SharedState& state, const std::string& renderer_id,
                                           const std::string& ip,
                                           const std::vector<std::uint16_t>& hint_ports) override;
  std::optional<intelligence::IntelligenceGuidance> query_intelligence(
      const renderer::Renderer& renderer, const intelligence::IntelligenceCache& cache) override;
  void apply_guidance_to_renderer(renderer::Renderer& renderer,
                                  const intelligence::IntelligenceGuidance& guidance) override;
  std::pair<std::string, std::string> guided_probe(const std::string& ip,
                                                   const intelligence::IntelligenceGuidance& guidance,
                                                   const std::vector<std::uint16_t>& hint_ports) override;

  std::optional<std::string> provisional_catalog_action_error(std::string_view action) override;
  void refresh_source_health_for_file(std::string_view path) override;
  std::optional<std::string> check_file_source_health(std::string_view path) override;
  proxy::FetchReportListener& fetch_report_listener() { return fetch_report_listener_; }

 private:
  AppFetchReportListener fetch_report_listener_;
  const source_health::SourceHealthHooks source_health_hooks_;
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> core_;
  listening_evidence::ListeningEvidence& evidence_;
};

// The app's play road: `listener`'s parts, the core's monitors, BluOS players, endpoint probes
// and share remount, the zone played on told to `last_session`, the field reports posted by
// `reports` (the transport side's listening reports) and the play snapshots sent to `incidents`.
// `transport` is the program's transport side, built before the play road and outliving it.
std::shared_ptr<playback::PlaybackAreas> app_playback(
    transport::TransportAreas& transport, const std::shared_ptr<AppPlayListener>& listener, std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
    std::shared_ptr<last_playback_session::SessionRecorder> last_session,
    std::shared_ptr<field_report::ListeningReportPosts> reports,
    std::shared_ptr<incident_reports::IncidentOutbox> incidents);

}  // namespace corvane::app
