#pragma once
// What the transport commands and monitors tell and ask the areas built around them: the
// computer's exclusive output, BluOS players, the listening field report and the track
// advance a monitor drives. The process hands one listener to its shared state when it
// builds it; transport code reaches it through the state it already holds.
//
// Thread contract for every member: called on the thread running the command or the monitor
// step (a command body or a transport blocking-pool worker), never with the state lock held.
// A member may take the state lock itself and may block (BluOS players wait on the network).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "advance/advance_owner_state.hpp"
#include "advance/boundary_sessions.hpp"
#include "advance/boundary_verifications.hpp"
#include "advance/gapless_coverage.hpp"
#include "advance/plain_advance_watches.hpp"
#include "common/result.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/listening_evidence.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/track_end_session.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_shared.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::transport {

class TransportListener {
 public:
  virtual ~TransportListener() = default;

  // The exclusive local output.
  virtual Status exclusive_pause() = 0;
  virtual Status exclusive_resume() = 0;
  virtual Status exclusive_stop() = 0;
  virtual ExclusivePlaybackState exclusive_state() = 0;
  // The report staged by the last exclusive open (JSON text), taken once.
  virtual std::optional<std::string> take_pending_open_report() = 0;
  // The pending zone-badge reason of the exclusive output, taken once.
  virtual std::optional<std::string> take_zone_badge_reason() = 0;

  // BluOS players.
  // A plain GET of a player URL (port 11000), given up after 3 s.
  virtual Status bluos_http_get(const std::string& url) = 0;
  virtual Status bluos_stop(const std::string& ip) = 0;
  virtual Status bluos_seek(const std::string& ip, std::uint32_t seconds) = 0;

  // The volume clients of the speaker families, for the volume commands and the volume
  // monitors' rounds (which run on their monitor's worker).
  // The BluOS /Status volume (0 to 100), nothing when the status holds none.
  virtual Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip,
                                                                  std::chrono::milliseconds limit) = 0;
  virtual Status bluos_set_volume(const std::string& ip, std::uint8_t volume) = 0;
  // The KEF speakers' native volume.
  virtual Result<std::uint8_t> kef_get_volume(const std::string& ip) = 0;
  virtual Status kef_set_volume(const std::string& ip, std::uint8_t volume) = 0;
  // The RAAT volume; a host refusing the script's signature is noted in `signing`.
  virtual Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                               const std::string& ip, std::uint16_t port) = 0;
  virtual Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                                 std::uint16_t port, std::uint8_t volume) = 0;
  // The RAAT port the device answers on now, nothing when none answers.
  virtual std::optional<std::uint16_t> raat_discover_port(const std::string& ip) = 0;
  // A volume command took effect: the last playback session remembers the volume.
  virtual void note_last_session_volume(std::uint8_t volume) = 0;

  // Posts the renderer's listening report and closes its listening session.
  virtual void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) = 0;

  // The track advance as a monitor drives it.
  virtual std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                             std::string_view renderer_id) = 0;
  virtual void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) = 0;
  virtual void clear_advance_context(std::string_view renderer_id) = 0;
  virtual void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                                        std::optional<std::string_view> previous_uri, std::string_view state,
                                        std::string_view previous_state) = 0;
  virtual void observe_gapless_state(std::string_view renderer_id, std::string_view state) = 0;
  virtual bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) = 0;
  virtual void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                       std::string_view uri) = 0;
  // True when it advanced the track.
  virtual bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms,
                                                 std::uint64_t duration_ms, std::string_view state,
                                                 std::optional<std::uint32_t> duration_secs) = 0;
  virtual bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                                   std::uint64_t duration_ms, std::uint64_t since_start_ms) = 0;
  virtual void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                             const std::string& renderer_id,
                                             const setnext_boundary::QueuedSetNext& queued,
                                             std::chrono::steady_clock::time_point handed_over) = 0;
  // Whether the web view says a radio session waits for its next item.
  virtual bool radio_session_waiting() = 0;
  // Re-evaluates the assertion that keeps the computer awake while `live_monitors` > 0. Called
  // with the monitor registry's lock held: it must not start or end a monitor.
  virtual void sync_power_assertion(std::uint32_t live_monitors) = 0;
  // The shell's emit to every web view; false when this process has no shell to take it.
  virtual bool shell_emit(std::string_view event, const std::string& payload_json) = 0;
  // The reload-safe events and the service's forwards of this process, held for the
  // listener's life. Safe from any thread, with or without the state lock.
  virtual transport_events::TransportEventDelivery& event_delivery() = 0;
  // Where the transport monitors, the volume work and the advance's blocking steps run: the
  // program's own, shut down by the program before its state goes. Safe from any thread.
  virtual transport_tasks::TaskRuntime& task_runtime() = 0;

  // The track-end gate's questions to the track advance.
  // Whether the native engine owns this track end (attempt kind, gapless active, SetNext armed).
  virtual bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) = 0;
  virtual bool is_boundary_verification_active(std::string_view renderer_id) = 0;
  // The program's running SetNext hand-off verifications, held for the listener's life. Safe
  // from any thread, with or without the state lock.
  virtual setnext_boundary::BoundaryVerifications& boundary_verifications() = 0;
  virtual void reset_start_grace(std::string_view renderer_id) = 0;
  virtual void cancel_plain_advance_confirm(std::string_view renderer_id) = 0;
  virtual void mark_boundary_pending(std::string_view renderer_id) = 0;
  // A play request started a track on the renderer.
  virtual void observe_play_transition(std::string_view renderer_id) = 0;
  // The start-grace facts of the renderer's current track, which the early-end rule reads.
  virtual transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view renderer_id) = 0;
  virtual bool start_grace_uri_changed(std::string_view renderer_id) = 0;
  // A boundary track end (source, known duration, STOPPED position and duration when the
  // renderer reported its end): marks a plain advance pending, then the track-end gate.
  virtual bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id,
                                             std::string_view source, std::optional<std::uint32_t> duration_secs,
                                             std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) = 0;
  // A position sample names the queued SetNext track: the renderer took it by itself. True
  // when the advanced path ran.
  virtual bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id,
                                       std::string_view transport_state, const soap::PositionInfo& position) = 0;
  // What this process's listening sessions showed, held for the listener's life. Safe from
  // any thread, with or without the state lock.
  virtual listening_evidence::ListeningEvidence& listening_evidence() = 0;
  // The program's plain-advance marks and confirmation watches, held for the listener's life.
  // Safe from any thread, with or without the state lock.
  virtual plain_advance_confirm::PlainAdvanceWatches& plain_advance_watches() = 0;
  // The track-end marks of this process's renderers, held for the listener's life. Safe from
  // any thread, with or without the state lock.
  virtual transport_events::TrackEndSession& track_end_session() = 0;
  // The maker renderers held at the proxy and their SOAP Pause probes, held for the listener's
  // life. Safe from any thread, with or without the state lock.
  virtual local_hold_pause::LocalHolds& local_holds() = 0;
  // Who owns each renderer's next advance, and its stall watchdog, held for the listener's life.
  // Safe from any thread, with or without the state lock.
  virtual advance_owner::AdvanceOwnerState& advance_owner_state() = 0;
  // The claimed native advance of each renderer's track session, held for the listener's life.
  // Safe from any thread, with or without the state lock.
  virtual boundary_machine::BoundarySessions& boundary_sessions() = 0;
  // How each renderer's track boundaries were crossed, held for the listener's life. Safe from
  // any thread, with or without the state lock.
  virtual gapless_coverage::GaplessCoverage& gapless_coverage() = 0;
};

// For a process without these areas: a command that would act answers its family's "not
// available yet" error, nothing reaches a shell's emit or holds the computer awake, the reload-safe events leave
// only by the roads it is built with, no RAAT port is found, no session volume is kept, the exclusive
// engine reads as absent, the listening session is only
// closed, and the track advance answers as for a renderer with nothing queued, so that the
// web view owns the advance.
class NoTransportListener : public TransportListener {
 public:
  // The events leave by `roads`: by default nowhere, so that they wait in the delivery's queues.
  // The tasks run on `tasks`: by default a runtime of the listener's own.
  explicit NoTransportListener(
      std::shared_ptr<transport_events::EventRoads> roads = transport_events::no_event_roads(),
      std::shared_ptr<transport_tasks::TaskRuntime> tasks = std::make_shared<transport_tasks::TaskRuntime>());

  Status exclusive_pause() override;
  Status exclusive_resume() override;
  Status exclusive_stop() override;
  ExclusivePlaybackState exclusive_state() override;
  std::optional<std::string> take_pending_open_report() override;
  std::optional<std::string> take_zone_badge_reason() override;
  Status bluos_http_get(const std::string& url) override;
  Status bluos_stop(const std::string& ip) override;
  Status bluos_seek(const std::string& ip, std::uint32_t seconds) override;
  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip,
                                                          std::chrono::milliseconds limit) override;
  Status bluos_set_volume(const std::string& ip, std::uint8_t volume) override;
  Result<std::uint8_t> kef_get_volume(const std::string& ip) override;
  Status kef_set_volume(const std::string& ip, std::uint8_t volume) override;
  Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                       const std::string& ip, std::uint16_t port) override;
  Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                         std::uint16_t port, std::uint8_t volume) override;
  std::optional<std::uint16_t> raat_discover_port(const std::string& ip) override;
  void note_last_session_volume(std::uint8_t volume) override;
  void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) override;
  std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                     std::string_view renderer_id) override;
  void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) override;
  void clear_advance_context(std::string_view renderer_id) override;
  void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                                std::optional<std::string_view> previous_uri, std::string_view state,
                                std::string_view previous_state) override;
  void observe_gapless_state(std::string_view renderer_id, std::string_view state) override;
  bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) override;
  void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                               std::string_view uri) override;
  bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms,
                                         std::uint64_t duration_ms, std::string_view state,
                                         std::optional<std::uint32_t> duration_secs) override;
  bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                           std::uint64_t duration_ms, std::uint64_t since_start_ms) override;
  void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                     const std::string& renderer_id, const setnext_boundary::QueuedSetNext& queued,
                                     std::chrono::steady_clock::time_point handed_over) override;
  bool radio_session_waiting() override;
  bool shell_emit(std::string_view event, const std::string& payload_json) override;
  void sync_power_assertion(std::uint32_t live_monitors) override;
  bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) override;
  bool is_boundary_verification_active(std::string_view renderer_id) override;
  void reset_start_grace(std::string_view renderer_id) override;
  void cancel_plain_advance_confirm(std::string_view renderer_id) override;
  void mark_boundary_pending(std::string_view renderer_id) override;
  // Clears the renderer's track-end session.
  void observe_play_transition(std::string_view renderer_id) override;
  transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view renderer_id) override;
  bool start_grace_uri_changed(std::string_view renderer_id) override;
  bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id, std::string_view source,
                                     std::optional<std::uint32_t> duration_secs,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) override;
  bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id,
                               std::string_view transport_state, const soap::PositionInfo& position) override;
  transport_events::TransportEventDelivery& event_delivery() override;
  transport_tasks::TaskRuntime& task_runtime() override;
  listening_evidence::ListeningEvidence& listening_evidence() override;
  setnext_boundary::BoundaryVerifications& boundary_verifications() override;
  plain_advance_confirm::PlainAdvanceWatches& plain_advance_watches() override;
  transport_events::TrackEndSession& track_end_session() override;
  local_hold_pause::LocalHolds& local_holds() override;
  advance_owner::AdvanceOwnerState& advance_owner_state() override;
  boundary_machine::BoundarySessions& boundary_sessions() override;
  gapless_coverage::GaplessCoverage& gapless_coverage() override;

 private:
  const std::shared_ptr<transport_tasks::TaskRuntime> tasks_;
  transport_events::TransportEventDelivery event_delivery_;
  listening_evidence::ListeningEvidence listening_evidence_;
  setnext_boundary::BoundaryVerifications boundary_verifications_;
  plain_advance_confirm::PlainAdvanceWatches plain_advance_watches_;
  transport_events::TrackEndSession track_end_session_;
  local_hold_pause::LocalHolds local_holds_;
  advance_owner::AdvanceOwnerState advance_owner_state_;
  boundary_machine::BoundarySessions boundary_sessions_;
  gapless_coverage::GaplessCoverage gapless_coverage_;
};

std::shared_ptr<TransportListener> no_transport_listener();

}  // namespace corvane::transport
