#include "transport/transport_listener.hpp"

#include "advance/setnext_boundary.hpp"
#include "state/listening_evidence.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::transport {

NoTransportListener::NoTransportListener(std::shared_ptr<transport_events::EventRoads> roads,
                                         std::shared_ptr<transport_tasks::TaskRuntime> tasks)
    : tasks_(std::move(tasks)), event_delivery_(std::move(roads), *tasks_) {}

transport_events::TransportEventDelivery& NoTransportListener::event_delivery() { return event_delivery_; }
transport_tasks::TaskRuntime& NoTransportListener::task_runtime() { return *tasks_; }
listening_evidence::ListeningEvidence& NoTransportListener::listening_evidence() { return listening_evidence_; }
setnext_boundary::BoundaryVerifications& NoTransportListener::boundary_verifications() { return boundary_verifications_; }
plain_advance_confirm::PlainAdvanceWatches& NoTransportListener::plain_advance_watches() {
  return plain_advance_watches_;
}
transport_events::TrackEndSession& NoTransportListener::track_end_session() { return track_end_session_; }
local_hold_pause::LocalHolds& NoTransportListener::local_holds() { return local_holds_; }
advance_owner::AdvanceOwnerState& NoTransportListener::advance_owner_state() { return advance_owner_state_; }
boundary_machine::BoundarySessions& NoTransportListener::boundary_sessions() { return boundary_sessions_; }
gapless_coverage::GaplessCoverage& NoTransportListener::gapless_coverage() { return gapless_coverage_; }

Status NoTransportListener::exclusive_pause() { return fail(std::string(kExclusiveUnavailable)); }
Status NoTransportListener::exclusive_resume() { return fail(std::string(kExclusiveUnavailable)); }
Status NoTransportListener::exclusive_stop() { return fail(std::string(kExclusiveUnavailable)); }
// All three flags read false while no exclusive engine exists.
ExclusivePlaybackState NoTransportListener::exclusive_state() { return {}; }
std::optional<std::string> NoTransportListener::take_pending_open_report() { return std::nullopt; }
std::optional<std::string> NoTransportListener::take_zone_badge_reason() { return std::nullopt; }

Status NoTransportListener::bluos_http_get(const std::string&) { return fail(std::string(kBluosUnavailable)); }
Status NoTransportListener::bluos_stop(const std::string&) { return fail(std::string(kBluosUnavailable)); }
Status NoTransportListener::bluos_seek(const std::string&, std::uint32_t) {
  return fail(std::string(kBluosUnavailable));
}

Result<std::optional<std::uint8_t>> NoTransportListener::bluos_status_volume(const std::string&,
                                                                             std::chrono::milliseconds) {
  return fail(std::string(kBluosUnavailable));
}
Status NoTransportListener::bluos_set_volume(const std::string&, std::uint8_t) {
  return fail(std::string(kBluosUnavailable));
}
Result<std::uint8_t> NoTransportListener::kef_get_volume(const std::string&) {
  return fail(std::string(kKefUnavailable));
}
Status NoTransportListener::kef_set_volume(const std::string&, std::uint8_t) {
  return fail(std::string(kKefUnavailable));
}
Result<std::uint8_t> NoTransportListener::raat_get_volume(const raat_code_signing::SharedCodeSigningRecords&,
                                                          const std::string&, std::uint16_t) {
  return fail(std::string(kRaatUnavailable));
}
Status NoTransportListener::raat_set_volume(const raat_code_signing::SharedCodeSigningRecords&, const std::string&,
                                            std::uint16_t, std::uint8_t) {
  return fail(std::string(kRaatUnavailable));
}
std::optional<std::uint16_t> NoTransportListener::raat_discover_port(const std::string&) { return std::nullopt; }
void NoTransportListener::note_last_session_volume(std::uint8_t) {}

void NoTransportListener::flush_listening_field_report_for(const SharedState&, std::string_view renderer_id) {
  // Without the report there is nothing to post; the listening session still ends here.
  listening_evidence_.close_session(renderer_id);
}

std::optional<setnext_boundary::QueuedSetNext> NoTransportListener::read_queued_setnext(const SharedState&,
                                                                                        std::string_view) {
  return std::nullopt;
}
void NoTransportListener::set_advance_context(std::string_view, bool, bool) {}
void NoTransportListener::clear_advance_context(std::string_view) {}
void NoTransportListener::observe_transport_sample(std::string_view, std::string_view,
                                                   std::optional<std::string_view>, std::string_view,
                                                   std::string_view) {}
void NoTransportListener::observe_gapless_state(std::string_view, std::string_view) {}
bool NoTransportListener::is_stale_previous_duration_sample(std::string_view, std::uint64_t) { return false; }
void NoTransportListener::note_start_grace_sample(std::string_view, std::uint64_t, std::uint64_t, std::string_view) {}
bool NoTransportListener::try_engine_stall_watchdog_advance(std::string_view, std::uint64_t, std::uint64_t,
                                                            std::string_view, std::optional<std::uint32_t>) {
  return false;
}
bool NoTransportListener::try_stopped_advance(std::string_view, std::string_view, std::uint64_t, std::uint64_t,
                                              std::uint64_t) {
  return false;
}
void NoTransportListener::handle_setnext_armed_boundary(const SharedState&, const std::string&, const std::string&,
                                                        const setnext_boundary::QueuedSetNext&,
                                                        std::chrono::steady_clock::time_point) {}
bool NoTransportListener::radio_session_waiting() { return false; }
bool NoTransportListener::shell_emit(std::string_view, const std::string&) { return false; }
void NoTransportListener::sync_power_assertion(std::uint32_t) {}

// With no track advance the engine never owns a track end: the web view advances.
bool NoTransportListener::engine_advance_may_proceed(std::string_view, std::string_view) { return false; }
bool NoTransportListener::is_boundary_verification_active(std::string_view) { return false; }
void NoTransportListener::reset_start_grace(std::string_view) {}
void NoTransportListener::cancel_plain_advance_confirm(std::string_view) {}
void NoTransportListener::mark_boundary_pending(std::string_view) {}
void NoTransportListener::observe_play_transition(std::string_view renderer_id) {
  transport_events::clear_track_end_session(*this, renderer_id);
}
transport_events::StartGraceSnapshot NoTransportListener::start_grace_snapshot(std::string_view) { return {}; }
bool NoTransportListener::start_grace_uri_changed(std::string_view) { return false; }

bool NoTransportListener::try_emit_boundary_track_ended(const SharedState&, std::string_view renderer_id,
                                                        std::string_view source,
                                                        std::optional<std::uint32_t> duration_secs,
                                                        std::optional<std::pair<std::uint64_t, std::uint64_t>>) {
  return transport_events::try_emit_renderer_track_ended(*this, renderer_id, source, duration_secs);
}

bool NoTransportListener::note_queued_track_taken(const SharedState&, std::string_view, std::string_view,
                                                  const soap::PositionInfo&) {
  return false;
}

std::shared_ptr<TransportListener> no_transport_listener() { return std::make_shared<NoTransportListener>(); }

}  // namespace corvane::transport
