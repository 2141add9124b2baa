#include "advance/play_advance.hpp"

#include "advance/last_playback_session.hpp"
#include "advance/plain_advance_confirm.hpp"
#include "transport/plain_advance_watches.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::plain_advance_confirm {

PlayTrackAdvance::PlayTrackAdvance(transport::TransportAreas& areas,
                                   std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                                   std::shared_ptr<playback::FieldReports> field_reports)
    : areas_(areas), last_session_(std::move(last_session)), field_reports_(std::move(field_reports)) {}

void PlayTrackAdvance::note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) {
  last_session_->note(id, name, type, std::nullopt);
}

bool PlayTrackAdvance::take_plain_advance_pending(const playback::SharedState& state, std::string_view renderer_id) {
  return state && areas_.plain_advance_watches().take_pending(renderer_id).has_value();
}

void PlayTrackAdvance::spawn_plain_advance_confirm(const playback::SharedState& state, std::string_view renderer_id,
                                                   std::optional<std::string> control_url,
                                                   const playback_strategy::TrackParams& track) {
  if (!control_url) return;
  ConfirmTools tools;
  tools.field_reports = field_reports_.get();
  (void)plain_advance_confirm::spawn_plain_advance_confirm(areas_, state, renderer_id, std::move(*control_url), track,
                                                           std::move(tools));
}

}  // namespace corvane::plain_advance_confirm
