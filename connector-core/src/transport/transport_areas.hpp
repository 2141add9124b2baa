#pragma once
// What the transport commands and monitors tell and ask the areas built around them, one small
// interface per callback group (the exclusive output, the listening report, the shell's emit,
// the monitors' power hold, and the track advance as a monitor drives it and the track-end gate
// asks it), and the owner object each program builds once, with those parts, for its shared
// state. The owner also holds what the transport side records for the life of the program: the
// reload-safe events' delivery, the task runtime, the listening evidence, the track-end marks,
// the held pauses and the advance's records. The protocol clients (BluOS, KEF, RAAT) have
// headers of their own.
//
// Thread contract for every callback: called on the thread running the command or the monitor
// step (a command body or a transport blocking-pool worker), never with the state lock held. A
// member may take the state lock itself and may block. The owner's records are safe from any
// thread, with or without the state lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "playback/exclusive_play_events.hpp"
#include "playback/queued_setnext.hpp"
#include "transport/advance_owner_state.hpp"
#include "transport/boundary_sessions.hpp"
#include "transport/boundary_verifications.hpp"
#include "transport/gapless_coverage.hpp"
#include "transport/plain_advance_watches.hpp"
#include "common/result.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/listening_evidence.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "renderers/kef/kef_volume_client.hpp"
#include "transport/last_session_volume.hpp"
#include "transport/local_hold_pause.hpp"
#include "renderers/raat/raat_control.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/track_end_session.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_shared.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::transport {

// The computer's exclusive local output: its driver's steps (pause, resume, stop), and what the
// evidence monitor and the reports read of it.
class ExclusiveOutputControl : public renderer_driver::ExclusivePlayer {
 public:
  virtual ExclusivePlaybackState exclusive_state() = 0;
  // The report staged by the last exclusive open (JSON text), taken once.
  virtual std::optional<std::string> take_pending_open_report() = 0;
  // The pending zone-badge reason of the exclusive output, taken once.
  virtual std::optional<std::string> take_zone_badge_reason() = 0;
};

// The listening field report a stop, a pause or a monitor's end posts.
class ListeningReports {
 public:
  virtual ~ListeningReports() = default;

  // Posts the renderer's listening report and closes its listening session.
  virtual void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) = 0;
};

// The shell's emit to every web view.
class ShellEvents {
 public:
  virtual ~ShellEvents() = default;

  virtual void shell_emit(std::string_view event, const std::string& payload_json) = 0;
};

// What keeps the computer awake while monitors run, and the web view's radio session.
class MonitorPower {
 public:
  virtual ~MonitorPower() = default;

  // Whether the web view says a radio session waits for its next item.
  virtual bool radio_session_waiting() = 0;
  // Re-evaluates the assertion that keeps the computer awake while `live_monitors` > 0. Called
  // with the monitor registry's lock held: it must not start or end a monitor.
  virtual void sync_power_assertion(std::uint32_t live_monitors) = 0;
};

// The track advance as a transport monitor drives it.
class MonitorAdvance {
 public:
  virtual ~MonitorAdvance() = default;

  virtual std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                             std::string_view renderer_id) = 0;
  virtual void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) = 0;
  virtual void clear_advance_context(std::string_view renderer_id) = 0;
  virtual void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                                        std::optional<std::string_view> previous_uri, std::string_view state,
                                        std::string_view previous_state) = 0;
  virtual void observe_gapless_state(std::string_view renderer_id, std::string_view state) = 0;
  // True when it advanced the track.
  virtual bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms,
                                                 std::uint64_t duration_ms, std::string_view state,
                                                 std::optional<std::uint32_t> duration_secs) = 0;
  virtual bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                                   std::uint64_t duration_ms, std::uint64_t since_start_ms) = 0;
};

// The track boundaries a monitor sees and the SetNext hand-off they start.
class BoundaryAdvance {
 public:
  virtual ~BoundaryAdvance() = default;

  virtual void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                             const std::string& renderer_id,
                                             const setnext_boundary::QueuedSetNext& queued,
                                             std::chrono::steady_clock::time_point handed_over) = 0;
  // A boundary track end (source, known duration, STOPPED position and duration when the
  // renderer reported its end): marks a plain advance pending, then the track-end gate.
  virtual bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id,
                                             std::string_view source, std::optional<std::uint32_t> duration_secs,
                                             std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) = 0;
  // A position sample names the queued SetNext track: the renderer took it by itself. True
  // when the advanced path ran.
  virtual bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id,
                                       std::string_view transport_state, const soap::PositionInfo& position) = 0;
  virtual void mark_boundary_pending(std::string_view renderer_id) = 0;
  virtual bool is_boundary_verification_active(std::string_view renderer_id) = 0;
};

// The track-end gate's questions to the track advance.
class TrackEndGate {
 public:
  virtual ~TrackEndGate() = default;

  // Whether the native engine owns this track end (attempt kind, gapless active, SetNext armed).
  virtual bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) = 0;
  virtual void cancel_plain_advance_confirm(std::string_view renderer_id) = 0;
  // A play request started a track on the renderer.
  virtual void observe_play_transition(std::string_view renderer_id) = 0;
};

// The start-grace facts of each renderer's current track, which the early-end rule reads.
class StartGrace {
 public:
  virtual ~StartGrace() = default;

  virtual bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) = 0;
  virtual void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                       std::string_view uri) = 0;
  virtual void reset_start_grace(std::string_view renderer_id) = 0;
  virtual transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view renderer_id) = 0;
  virtual bool start_grace_uri_changed(std::string_view renderer_id) = 0;
};

class TransportAreas;

// The track advance's four groups, as one machinery answers them.
struct TrackAdvanceParts {
  std::shared_ptr<MonitorAdvance> monitor = nullptr;
  std::shared_ptr<BoundaryAdvance> boundary = nullptr;
  std::shared_ptr<TrackEndGate> gate = nullptr;
  std::shared_ptr<StartGrace> start_grace = nullptr;
};
// Builds the track advance on the records of the owner it is handed; it may carry what the
// advance is to be built with beyond those records.
using TrackAdvanceBuilder = std::function<TrackAdvanceParts(TransportAreas& areas)>;

// The transport side of one program: the parts it tells and asks, fixed when the program
// builds it, and its records. Where a part is absent:
// - the exclusive output: a command there answers kExclusiveUnavailable, and the engine reads
//   as absent;
// - BluOS, KEF or RAAT: a command there answers its family's "not available yet" error, and
//   no RAAT port is found;
// - the last session: no session volume is kept;
// - the listening reports: the listening session is only closed;
// - the shell: the reload-safe events leave only by the roads the owner is built with;
// - the monitor power: nothing holds the computer awake and no radio session waits;
// - the track advance: it answers as for a renderer with nothing queued, so that the web view
//   owns the advance; a play only clears the track-end marks, and a boundary end goes straight
//   to the track-end gate.
class TransportAreas : public playback::ExclusivePlayEvents {
 public:
  struct Parts {
    std::shared_ptr<ExclusiveOutputControl> exclusive_output = nullptr;
    std::shared_ptr<bluesound::BluosControl> bluos = nullptr;
    std::shared_ptr<kef_w2_volume::KefVolumeClient> kef = nullptr;
    std::shared_ptr<raat::RaatControl> raat = nullptr;
    std::shared_ptr<LastSessionVolume> last_session = nullptr;
    std::shared_ptr<ListeningReports> listening_reports = nullptr;
    std::shared_ptr<ShellEvents> shell = nullptr;
    std::shared_ptr<MonitorPower> power = nullptr;
    TrackAdvanceParts advance = TrackAdvanceParts{};
  };

  // No part; the events leave nowhere (they wait in the delivery's queues) and the tasks run on
  // a runtime of the owner's own.
  TransportAreas();
  // The events leave by `roads`, the tasks run on `tasks`. A part of `parts.advance` left empty
  // is taken from `track_advance`, when given, built on this owner.
  TransportAreas(std::shared_ptr<transport_events::EventRoads> roads, std::shared_ptr<transport_tasks::TaskRuntime> tasks);
  TransportAreas(std::shared_ptr<transport_events::EventRoads> roads, std::shared_ptr<transport_tasks::TaskRuntime> tasks,
                 Parts parts, TrackAdvanceBuilder track_advance = nullptr);
  TransportAreas(const TransportAreas&) = delete;
  TransportAreas& operator=(const TransportAreas&) = delete;

  // The play road's exclusive starts, told to the web view through this side's event delivery.
  void exclusive_playback_started(std::string_view renderer_id, std::uint32_t sample_rate,
                                  std::uint32_t bit_depth) override;
  void exclusive_playback_start_failed(std::string_view renderer_id, std::string_view reason,
                                       std::uint32_t sample_rate, std::uint32_t bit_depth) override;

  // The parts; nothing where the program has none.
  ExclusiveOutputControl* exclusive_output() const { return parts_.exclusive_output.get(); }
  bluesound::BluosControl* bluos() const { return parts_.bluos.get(); }
  kef_w2_volume::KefVolumeClient* kef() const { return parts_.kef.get(); }
  raat::RaatControl* raat() const { return parts_.raat.get(); }
  LastSessionVolume* last_session() const { return parts_.last_session.get(); }
  ListeningReports* listening_reports() const { return parts_.listening_reports.get(); }
  ShellEvents* shell() const { return parts_.shell.get(); }
  MonitorPower* power() const { return parts_.power.get(); }
  MonitorAdvance* monitor_advance() const { return parts_.advance.monitor.get(); }
  BoundaryAdvance* boundary_advance() const { return parts_.advance.boundary.get(); }
  TrackEndGate* track_end_gate() const { return parts_.advance.gate.get(); }
  StartGrace* start_grace() const { return parts_.advance.start_grace.get(); }

  // The reload-safe events and the service's forwards of this program.
  transport_events::TransportEventDelivery& event_delivery() { return event_delivery_; }
  // Where the transport monitors, the volume work and the advance's blocking steps run: the
  // program's own, shut down by the program before its state goes.
  transport_tasks::TaskRuntime& task_runtime() { return *tasks_; }
  // What this program's listening sessions showed.
  listening_evidence::ListeningEvidence& listening_evidence() { return listening_evidence_; }
  // The running SetNext hand-off verifications.
  setnext_boundary::BoundaryVerifications& boundary_verifications() { return boundary_verifications_; }
  // The plain-advance marks and confirmation watches.
  plain_advance_confirm::PlainAdvanceWatches& plain_advance_watches() { return plain_advance_watches_; }
  // The track-end marks of this program's renderers.
  transport_events::TrackEndSession& track_end_session() { return track_end_session_; }
  // The maker renderers held at the proxy and their SOAP Pause probes.
  local_hold_pause::LocalHolds& local_holds() { return local_holds_; }
  // Who owns each renderer's next advance, and its stall watchdog.
  advance_owner::AdvanceOwnerState& advance_owner_state() { return advance_owner_state_; }
  // The claimed native advance of each renderer's track session.
  boundary_machine::BoundarySessions& boundary_sessions() { return boundary_sessions_; }
  // How each renderer's track boundaries were crossed.
  gapless_coverage::GaplessCoverage& gapless_coverage() { return gapless_coverage_; }

 private:
  Parts parts_;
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

// A transport side with no part (tests and benches that exercise the transport alone).
inline std::shared_ptr<TransportAreas> transport_without_parts() { return std::make_shared<TransportAreas>(); }

// Posts the renderer's listening report where the program has the reports; otherwise only
// closes its listening session.
void flush_listening_report(TransportAreas& areas, const SharedState& state, std::string_view renderer_id);

}  // namespace corvane::transport
