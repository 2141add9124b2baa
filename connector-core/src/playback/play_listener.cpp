#include "playback/play_listener.hpp"

namespace corvane::playback {
namespace {

class QuietPlayMonitors final : public TransportMonitors {
 public:
  void abort_all_transport_monitors(const SharedState&, std::string_view) override {}
  void start_transport_monitor(const SharedState&, const MonitorStart&) override {}
  void start_exclusive_evidence_monitor(const SharedState&, std::string_view, std::uint32_t) override {}
  void arm_transport_monitor_for_renderer(const SharedState&, const renderer::Renderer&, std::uint32_t,
                                          std::string_view) override {}
  void clear_track_end_session(const SharedState&, std::string_view) override {}
};

class QuietPlayAdvance final : public PlayAdvance {
 public:
  void note_last_playback_session(std::string_view, std::string_view, std::string_view) override {}
  bool take_plain_advance_pending(const SharedState&, std::string_view) override { return false; }
  void spawn_plain_advance_confirm(const SharedState&, std::string_view, std::optional<std::string>,
                                   const playback_strategy::TrackParams&) override {}
};

class QuietPlayFieldReports final : public FieldReports {
 public:
  void send_field_report(const SharedState&, const renderer::Renderer&, bool, std::optional<std::string>) override {}
  void flush_listening_field_report_for(const SharedState&, std::string_view) override {}
};

class QuietPlayProbes final : public EndpointProbes {
 public:
  bool rediscovery_probe(const SharedState&, const std::string&) override { return false; }
  std::optional<std::pair<std::string, std::string>> probe_upnp_ports(const std::string&,
                                                                      const std::vector<std::uint16_t>&) override {
    return std::nullopt;
  }
};

class OpenPlayLibraryGate final : public LibraryGate {
 public:
  std::optional<std::string> provisional_catalog_action_error(std::string_view) override { return std::nullopt; }
  void refresh_source_health_for_file(std::string_view) override {}
  std::optional<std::string> check_file_source_health(std::string_view) override { return std::nullopt; }
};

class QuietPlayDiagnostics final : public PlayDiagnostics {
 public:
  bool network_session_transcode_failed(std::string_view) override { return false; }
  void schedule_incident_snapshot(std::string_view) override {}
};

template <typename Part, typename Quiet>
std::shared_ptr<Part> part_or_quiet(const std::shared_ptr<Part>& part) {
  if (part) return part;
  return std::make_shared<Quiet>();
}

}  // namespace

PlaybackAreas::PlaybackAreas(Parts parts)
    : parts_(std::move(parts)),
      monitors_(part_or_quiet<TransportMonitors, QuietPlayMonitors>(parts_.monitors)),
      advance_(part_or_quiet<PlayAdvance, QuietPlayAdvance>(parts_.advance)),
      field_reports_(part_or_quiet<FieldReports, QuietPlayFieldReports>(parts_.field_reports)),
      control_url_network_(part_or_quiet<control_url::ControlUrlNetwork, control_url::NoControlUrlNetwork>(
          parts_.control_url_network)),
      probes_(part_or_quiet<EndpointProbes, QuietPlayProbes>(parts_.probes)),
      library_(part_or_quiet<LibraryGate, OpenPlayLibraryGate>(parts_.library)),
      diagnostics_(part_or_quiet<PlayDiagnostics, QuietPlayDiagnostics>(parts_.diagnostics)),
      fetch_reports_(part_or_quiet<proxy::FetchReportListener, proxy::NoFetchReportListener>(parts_.fetch_reports)) {}

}  // namespace corvane::playback
