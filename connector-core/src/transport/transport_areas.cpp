#include "transport/transport_areas.hpp"

#include "state/listening_evidence.hpp"
#include "transport/exclusive_playback_events.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::transport {

TransportAreas::TransportAreas()
    : TransportAreas(transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>()) {}

TransportAreas::TransportAreas(std::shared_ptr<transport_events::EventRoads> roads,
                               std::shared_ptr<transport_tasks::TaskRuntime> tasks)
    : TransportAreas(std::move(roads), std::move(tasks), Parts{}) {}

TransportAreas::TransportAreas(std::shared_ptr<transport_events::EventRoads> roads,
                               std::shared_ptr<transport_tasks::TaskRuntime> tasks, Parts parts,
                               TrackAdvanceBuilder track_advance)
    : parts_(std::move(parts)), tasks_(std::move(tasks)), event_delivery_(std::move(roads), *tasks_) {
  if (!track_advance) return;
  auto built = track_advance(*this);
  auto& advance = parts_.advance;
  if (!advance.monitor) advance.monitor = std::move(built.monitor);
  if (!advance.boundary) advance.boundary = std::move(built.boundary);
  if (!advance.gate) advance.gate = std::move(built.gate);
  if (!advance.start_grace) advance.start_grace = std::move(built.start_grace);
}

void TransportAreas::exclusive_playback_started(std::string_view renderer_id, std::uint32_t sample_rate,
                                                std::uint32_t bit_depth) {
  namespace events = transport_events::exclusive_playback_events;
  const auto report = exclusive_output() ? exclusive_output()->take_pending_open_report() : std::nullopt;
  const events::StartFormat format = events::start_format_of(report, sample_rate, bit_depth);
  events::emit_exclusive_playback_started(*this, renderer_id, format.sample_rate, format.bit_depth,
                                          format.format_transition, format.shared_fallback);
}

void TransportAreas::exclusive_playback_start_failed(std::string_view renderer_id, std::string_view reason,
                                                     std::uint32_t sample_rate, std::uint32_t bit_depth) {
  namespace events = transport_events::exclusive_playback_events;
  const auto report = exclusive_output() ? exclusive_output()->take_pending_open_report() : std::nullopt;
  const events::StartFormat format = events::start_format_of(report, sample_rate, bit_depth);
  events::emit_exclusive_playback_start_failed(*this, renderer_id, reason, format.sample_rate, format.bit_depth,
                                               format.format_transition, format.shared_fallback);
  transport_events::emit_transport_state_changed(*this, renderer_id, "STOPPED");
}

void flush_listening_report(TransportAreas& areas, const SharedState& state, std::string_view renderer_id) {
  if (auto* reports = areas.listening_reports()) {
    reports->flush_listening_field_report_for(state, renderer_id);
    return;
  }
  // Without the report there is nothing to post; the listening session still ends here.
  areas.listening_evidence().close_session(renderer_id);
}

}  // namespace corvane::transport
