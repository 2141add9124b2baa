#pragma once
// What the play road tells and asks the areas built around it, one small interface per
// callback group (the transport monitors, track advance, field reports, the exclusive local
// output, BluOS players, the endpoint probes, the library's gate and source health, the play
// diagnostics), and the owner object each program builds once, with those parts, for its
// shared state.
//
// Thread contract for every member: called on the thread running the play (a command body or
// a blocking-pool worker), never with the state lock held. A member may take the state lock
// itself and may block (the probes and players wait on the network).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "playback/playback_strategy.hpp"
#include "proxy/network_session_watch.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "state/device_guidance.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kBluosUnavailable = "BluOS playback not available yet";

struct MonitorStart {
  std::string renderer_id;
  std::string control_url;
  std::uint32_t duration_secs = 0;
  bool timer_mode = false;
  bool setnext_gapless = false;
};

// The transport monitors that watch a renderer after a play.
class TransportMonitors {
 public:
  virtual ~TransportMonitors() = default;

  virtual void abort_all_transport_monitors(const SharedState& state, std::string_view reason) = 0;
  virtual void start_transport_monitor(const SharedState& state, const MonitorStart& start) = 0;
  virtual void start_exclusive_evidence_monitor(const SharedState& state, std::string_view renderer_id,
                                                std::uint32_t duration_secs) = 0;
  // The local-file road: replaces every monitor by one for this renderer.
  virtual void arm_transport_monitor_for_renderer(const SharedState& state, const renderer::Renderer& renderer,
                                                  std::uint32_t duration_secs, std::string_view reason) = 0;
  virtual void clear_track_end_session(const SharedState& state, std::string_view renderer_id) = 0;
};

// Track advance: the last session's recorder and plain-advance confirmation.
class PlayAdvance {
 public:
  virtual ~PlayAdvance() = default;

  virtual void note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) = 0;
  virtual bool take_plain_advance_pending(const SharedState& state, std::string_view renderer_id) = 0;
  virtual void spawn_plain_advance_confirm(const SharedState& state, std::string_view renderer_id,
                                           std::optional<std::string> control_url,
                                           const playback_strategy::TrackParams& track) = 0;
};

// Field reports: the renderer, whether the play worked, the error or note.
class FieldReports {
 public:
  virtual ~FieldReports() = default;

  virtual void send_field_report(const SharedState& state, const renderer::Renderer& renderer, bool success,
                                 std::optional<std::string> note) = 0;
  virtual void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) = 0;
};

// The computer's own output.
class ExclusiveOutput {
 public:
  virtual ~ExclusiveOutput() = default;

  virtual Status exclusive_play_url(const SharedState& state, const renderer::Renderer& renderer,
                                    std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) = 0;
  virtual bool should_skip_play_uri_exclusive_reopen(const SharedState& state, std::string_view uri) = 0;
  virtual void stop_local_exclusive_playback(const SharedState& state) = 0;
};

// BluOS players.
class BluosPlayer {
 public:
  virtual ~BluosPlayer() = default;

  virtual Status bluos_play_url(std::string_view ip, std::string_view url, std::string_view title,
                                std::string_view artist, std::string_view album,
                                const std::optional<std::string>& art_url) = 0;
  virtual Status bluos_clear_queue(std::string_view ip) = 0;
  virtual Status bluos_stop(std::string_view ip) = 0;
  virtual Status bluos_seek(std::string_view ip, std::uint32_t seconds) = 0;
  virtual bool bluos_probe_device(std::string_view ip) = 0;
};

// Endpoint completion beyond the control-URL resolver's steps (ControlUrlNetwork): the unicast
// rescue probe of a dual-stack device, true when a renderer was registered, and the port probe.
class EndpointProbes {
 public:
  virtual ~EndpointProbes() = default;

  virtual bool rediscovery_probe(const SharedState& state, const std::string& ip) = 0;
  virtual std::optional<std::pair<std::string, std::string>> probe_upnp_ports(
      const std::string& ip, const std::vector<std::uint16_t>& ports) = 0;
};

// The library's answers to a play: the boot catalogue's refusals and the health of the file's source.
class LibraryGate {
 public:
  virtual ~LibraryGate() = default;

  // The provisional-catalogue refusal of an action while a boot snapshot is shown.
  virtual std::optional<std::string> provisional_catalog_action_error(std::string_view action) = 0;
  // Refreshes the health of the file's source (blocking).
  virtual void refresh_source_health_for_file(std::string_view path) = 0;
  // The objection of the file's source as a JSON text, or nothing when healthy or unknown.
  virtual std::optional<std::string> check_file_source_health(std::string_view path) = 0;
};

// Wakes and remounts network shares.
class ShareRemount {
 public:
  virtual ~ShareRemount() = default;

  // Wakes and remounts the network share of the file (blocking); true when the remount was verified.
  virtual bool attempt_play_time_remount_for_file(std::string_view path) = 0;
};

// Diagnostics of the play sequence.
class PlayDiagnostics {
 public:
  virtual ~PlayDiagnostics() = default;

  // Whether the proxy failed to convert the stream behind the URL (the proxy's transcode record).
  virtual bool network_session_transcode_failed(std::string_view stream_url) = 0;
  // A diagnostics snapshot for the trigger, with no device.
  virtual void schedule_incident_snapshot(std::string_view trigger) = 0;
};

// The play road of one program: the parts it tells and asks, fixed when the program builds it.
// A part the program does not have is absent (nothing), and each caller answers for it where it
// calls: no monitor, advance, report, probe or guidance runs and no play diagnostics are taken
// (no transcode failure is known); every file's source is healthy and nothing is refused;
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
