#pragma once
// The play road of each program: the owner of the small parts the road tells and asks (one
// interface per callback group, in play_monitoring, play_outputs, play_sources and
// play_reports), built once with those parts for the program's shared state.

#include <memory>

#include "playback/exclusive_play_events.hpp"
#include "playback/play_monitoring.hpp"
#include "playback/play_outputs.hpp"
#include "playback/play_reports.hpp"
#include "playback/play_sources.hpp"
#include "proxy/network_session_watch.hpp"
#include "state/device_guidance.hpp"
#include "renderers/upnp/avtransport_url.hpp"

namespace corvane::playback {

// The play road of one program: the parts it tells and asks, fixed when the program builds it.
// A part the program does not have is absent (nothing), and each caller answers for it where it
// calls: no monitor, advance, report, exclusive start event, probe or guidance runs and no play
// diagnostics are taken (no transcode failure is known); every file's source is healthy and
// nothing is refused;
// without the exclusive output or BluOS players, a play there is answered kExclusiveUnavailable
// or kBluosUnavailable before anything is prepared for it; without share remount, a file that
// fails to open is answered at once (probing again cannot change the answer).
class PlaybackAreas {
 public:
  struct Parts {
    std::shared_ptr<TransportMonitors> monitors = nullptr;
    std::shared_ptr<PlayAdvance> advance = nullptr;
    std::shared_ptr<FieldReports> field_reports = nullptr;
    std::shared_ptr<ExclusiveOutput> exclusive_output = nullptr;
    // What the web view is told of a start on the exclusive output (the transport side).
    std::shared_ptr<ExclusivePlayEvents> exclusive_events = nullptr;
    std::shared_ptr<BluosPlayer> bluos = nullptr;
    std::shared_ptr<control_url::ControlUrlNetwork> control_url_network = nullptr;
    std::shared_ptr<EndpointProbes> probes = nullptr;
    std::shared_ptr<LibraryGate> library = nullptr;
    std::shared_ptr<ShareRemount> share_remount = nullptr;
    std::shared_ptr<PlayDiagnostics> diagnostics = nullptr;
    // What the fetch reports of this road's network streams ask and tell.
    std::shared_ptr<proxy::FetchReportListener> fetch_reports = nullptr;
  };

  PlaybackAreas() : PlaybackAreas(Parts{}) {}
  explicit PlaybackAreas(Parts parts);

  // Nothing where the program has none.
  TransportMonitors* monitors() const { return parts_.monitors.get(); }
  PlayAdvance* advance() const { return parts_.advance.get(); }
  FieldReports* field_reports() const { return parts_.field_reports.get(); }
  ExclusiveOutput* exclusive_output() const { return parts_.exclusive_output.get(); }
  ExclusivePlayEvents* exclusive_events() const { return parts_.exclusive_events.get(); }
  BluosPlayer* bluos() const { return parts_.bluos.get(); }
  EndpointProbes* probes() const { return parts_.probes.get(); }
  LibraryGate* library() const { return parts_.library.get(); }
  ShareRemount* share_remount() const { return parts_.share_remount.get(); }
  PlayDiagnostics* diagnostics() const { return parts_.diagnostics.get(); }

  control_url::ControlUrlNetwork& control_url_network() const { return *control_url_network_; }
  proxy::FetchReportListener& fetch_report_listener() const { return *fetch_reports_; }

 private:
  const Parts parts_;
  // The resolver's network and the fetch reports' listener, or their own modules' null objects.
  std::shared_ptr<control_url::ControlUrlNetwork> control_url_network_;
  std::shared_ptr<proxy::FetchReportListener> fetch_reports_;
};

// A play road with no part (tests and benches that exercise the play road alone).
inline std::shared_ptr<PlaybackAreas> playback_without_parts() { return std::make_shared<PlaybackAreas>(); }

}  // namespace corvane::playback
