#pragma once
// What the play road tells and asks the areas built around it: the transport monitors, the
// last playback session, plain-advance confirmation, field reports, the exclusive local
// output, BluOS players, the renderer probes and cloud guidance of endpoint completion, the
// boot catalogue and source health. The process hands one listener to its shared state when
// it builds it; play code reaches it through the state it already holds.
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

class PlayListener : public control_url::ControlUrlNetwork {
 public:
  virtual ~PlayListener() = default;

  // Transport monitors.
  virtual void abort_all_transport_monitors(const SharedState& state, std::string_view reason) = 0;
  virtual void start_transport_monitor(const SharedState& state, const MonitorStart& start) = 0;
  virtual void start_exclusive_evidence_monitor(const SharedState& state, std::string_view renderer_id,
                                                std::uint32_t duration_secs) = 0;
  // The local-file road: replaces every monitor by one for this renderer.
  virtual void arm_transport_monitor_for_renderer(const SharedState& state, const renderer::Renderer& renderer,
                                                  std::uint32_t duration_secs, std::string_view reason) = 0;
  virtual void clear_track_end_session(const SharedState& state, std::string_view renderer_id) = 0;

  // Track advance.
  virtual void note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) = 0;
  virtual bool take_plain_advance_pending(const SharedState& state, std::string_view renderer_id) = 0;
  virtual void spawn_plain_advance_confirm(const SharedState& state, std::string_view renderer_id,
                                           std::optional<std::string> control_url,
                                           const playback_strategy::TrackParams& track) = 0;

  // Field reports: the renderer, whether the play worked, the error or note.
  virtual void send_field_report(const SharedState& state, const renderer::Renderer& renderer, bool success,
                                 std::optional<std::string> note) = 0;
  virtual void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) = 0;

  // The computer's own output. Without one, a play there is answered with kExclusiveUnavailable
  // before anything is prepared for it.
  virtual bool has_exclusive_output() = 0;
  virtual Status exclusive_play_url(const SharedState& state, const renderer::Renderer& renderer,
                                    std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) = 0;
  virtual bool should_skip_play_uri_exclusive_reopen(const SharedState& state, std::string_view uri) = 0;
  virtual void stop_local_exclusive_playback(const SharedState& state) = 0;

  // BluOS players. Without them, a play there is answered with kBluosUnavailable before the
  // queue is touched.
  virtual bool has_bluos_player() = 0;
  virtual Status bluos_play_url(std::string_view ip, std::string_view url, std::string_view title,
                                std::string_view artist, std::string_view album,
                                const std::optional<std::string>& art_url) = 0;
  virtual Status bluos_clear_queue(std::string_view ip) = 0;
  virtual Status bluos_stop(std::string_view ip) = 0;
  virtual Status bluos_seek(std::string_view ip, std::uint32_t seconds) = 0;
  virtual bool bluos_probe_device(std::string_view ip) = 0;

  // Endpoint completion: the description refresh, the on-demand probe, the guidance and the
  // guided probe are the control-URL resolver's steps (ControlUrlNetwork, above). The unicast
  // rescue probe of a dual-stack device; true when a renderer was registered.
  virtual bool rediscovery_probe(const SharedState& state, const std::string& ip) = 0;
  virtual std::optional<std::pair<std::string, std::string>> probe_upnp_ports(
      const std::string& ip, const std::vector<std::uint16_t>& ports) = 0;

  // The library. The provisional-catalogue refusal of an action while a boot snapshot is shown.
  virtual std::optional<std::string> provisional_catalog_action_error(std::string_view action) = 0;
  // Refreshes the health of the file's source (blocking).
  virtual void refresh_source_health_for_file(std::string_view path) = 0;
  // The objection of the file's source as a JSON text, or nothing when healthy or unknown.
  virtual std::optional<std::string> check_file_source_health(std::string_view path) = 0;
  // Whether network shares can be woken and remounted here. Without it, a file that fails to
  // open is answered at once: probing again cannot change the answer.
  virtual bool has_share_remount() = 0;
  // Wakes and remounts the network share of the file (blocking); true when the remount was verified.
  virtual bool attempt_play_time_remount_for_file(std::string_view path) = 0;

  // Diagnostics of the play sequence.
  // Whether the proxy failed to convert the stream behind the URL (the proxy's transcode record).
  virtual bool network_session_transcode_failed(std::string_view stream_url) = 0;
  // A diagnostics snapshot for the trigger, with no device.
  virtual void schedule_incident_snapshot(std::string_view trigger) = 0;

  // What the fetch reports of this road's network streams ask and tell; lives as long as this.
  virtual proxy::FetchReportListener& fetch_report_listener() = 0;
};

// For a process (or a test) without those areas: no monitor, advance, report, probe or
// guidance, no share remount and no play diagnostics; exclusive and BluOS plays are answered "not available yet"; every file's source is
// healthy and nothing is refused. A test derives from it to hear only the calls it checks.
class NoPlayListener : public PlayListener {
 public:
  void abort_all_transport_monitors(const SharedState&, std::string_view) override {}
  void start_transport_monitor(const SharedState&, const MonitorStart&) override {}
  void start_exclusive_evidence_monitor(const SharedState&, std::string_view, std::uint32_t) override {}
  void arm_transport_monitor_for_renderer(const SharedState&, const renderer::Renderer&, std::uint32_t,
                                          std::string_view) override {}
  void clear_track_end_session(const SharedState&, std::string_view) override {}
  void note_last_playback_session(std::string_view, std::string_view, std::string_view) override {}
  bool take_plain_advance_pending(const SharedState&, std::string_view) override { return false; }
  void spawn_plain_advance_confirm(const SharedState&, std::string_view, std::optional<std::string>,
                                   const playback_strategy::TrackParams&) override {}
  void send_field_report(const SharedState&, const renderer::Renderer&, bool, std::optional<std::string>) override {}
  void flush_listening_field_report_for(const SharedState&, std::string_view) override {}
  bool has_exclusive_output() override { return false; }
  Status exclusive_play_url(const SharedState&, const renderer::Renderer&, std::string_view, std::uint32_t,
                            std::uint32_t, bool) override {
    return fail(std::string(kExclusiveUnavailable));
  }
  bool should_skip_play_uri_exclusive_reopen(const SharedState&, std::string_view) override { return false; }
  void stop_local_exclusive_playback(const SharedState&) override {}
  bool has_bluos_player() override { return false; }
  Status bluos_play_url(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                        const std::optional<std::string>&) override {
    return fail(std::string(kBluosUnavailable));
  }
  Status bluos_clear_queue(std::string_view) override { return {}; }
  Status bluos_stop(std::string_view) override { return fail(std::string(kBluosUnavailable)); }
  Status bluos_seek(std::string_view, std::uint32_t) override { return {}; }
  bool bluos_probe_device(std::string_view) override { return false; }
  void refresh_renderer_control_urls_from_location(const SharedState&, const std::string&) override {}
  void probe_upnp_for_sood_device_ondemand(const SharedState&, const std::string&, const std::string&,
                                           const std::vector<std::uint16_t>&) override {}
  bool rediscovery_probe(const SharedState&, const std::string&) override { return false; }
  std::optional<intelligence::IntelligenceGuidance> query_intelligence(const renderer::Renderer&,
                                                                      const intelligence::IntelligenceCache&) override {
    return std::nullopt;
  }
  void apply_guidance_to_renderer(renderer::Renderer&, const intelligence::IntelligenceGuidance&) override {}
  std::pair<std::string, std::string> guided_probe(const std::string&, const intelligence::IntelligenceGuidance&,
                                                   const std::vector<std::uint16_t>&) override {
    return {};
  }
  std::optional<std::pair<std::string, std::string>> probe_upnp_ports(const std::string&,
                                                                      const std::vector<std::uint16_t>&) override {
    return std::nullopt;
  }
  std::optional<std::string> provisional_catalog_action_error(std::string_view) override { return std::nullopt; }
  void refresh_source_health_for_file(std::string_view) override {}
  std::optional<std::string> check_file_source_health(std::string_view) override { return std::nullopt; }
  bool has_share_remount() override { return false; }
  bool attempt_play_time_remount_for_file(std::string_view) override { return false; }
  bool network_session_transcode_failed(std::string_view) override { return false; }
  void schedule_incident_snapshot(std::string_view) override {}
  proxy::FetchReportListener& fetch_report_listener() override { return fetch_report_listener_; }

 private:
  proxy::NoFetchReportListener fetch_report_listener_;
};

inline std::shared_ptr<PlayListener> no_play_listener() { return std::make_shared<NoPlayListener>(); }

}  // namespace corvane::playback
