#pragma once
// The track advance as a transport monitor drives it and the track-end gate asks it, answered
// by this folder's machinery on the records of the program's transport side.

#include "advance/advance_timing.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::playback {
class FieldReports;
}

namespace corvane::advance_hooks {

class EngineTrackAdvance final : public transport::MonitorAdvance,
                                 public transport::BoundaryAdvance,
                                 public transport::TrackEndGate,
                                 public transport::StartGrace {
 public:
  using SharedState = transport::SharedState;
  // `areas` holds the records it reads and writes, and outlives it (it holds it). A boundary's
  // replay reports to `field_reports`, when given.
  explicit EngineTrackAdvance(transport::TransportAreas& areas,
                              std::shared_ptr<playback::FieldReports> field_reports = nullptr)
      : areas_(areas), field_reports_(std::move(field_reports)) {}

  std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                     std::string_view renderer_id) override;
  void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) override;
  void clear_advance_context(std::string_view renderer_id) override;
  void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                                std::optional<std::string_view> previous_uri, std::string_view state,
                                std::string_view previous_state) override;
  void observe_gapless_state(std::string_view renderer_id, std::string_view state) override;
  bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms,
                                         std::uint64_t duration_ms, std::string_view state,
                                         std::optional<std::uint32_t> duration_secs) override;
  bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                           std::uint64_t duration_ms, std::uint64_t since_start_ms) override;

  void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                     const std::string& renderer_id, const setnext_boundary::QueuedSetNext& queued,
                                     std::chrono::steady_clock::time_point handed_over) override;
  bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id, std::string_view source,
                                     std::optional<std::uint32_t> duration_secs,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) override;
  bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id,
                               std::string_view transport_state, const soap::PositionInfo& position) override;
  void mark_boundary_pending(std::string_view renderer_id) override;
  bool is_boundary_verification_active(std::string_view renderer_id) override;

  bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) override;
  void cancel_plain_advance_confirm(std::string_view renderer_id) override;
  void observe_play_transition(std::string_view renderer_id) override;

  bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) override;
  void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                               std::string_view uri) override;
  void reset_start_grace(std::string_view renderer_id) override;
  transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view renderer_id) override;
  bool start_grace_uri_changed(std::string_view renderer_id) override;

 private:
  transport::TransportAreas& areas_;
  const std::shared_ptr<playback::FieldReports> field_reports_;
  advance_timing::StartGraceTable start_grace_;
};

// The track advance of every program with monitors, built on `areas`' records (a
// transport::TrackAdvanceBuilder); its replays report nowhere.
transport::TrackAdvanceParts engine_track_advance(transport::TransportAreas& areas);
// The same, whose replays report to `field_reports` (the play road's field reports, built
// before both sides).
transport::TrackAdvanceBuilder engine_track_advance_reporting_to(std::shared_ptr<playback::FieldReports> field_reports);

}  // namespace corvane::advance_hooks
