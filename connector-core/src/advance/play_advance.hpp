#pragma once
// The play road's track advance: the zone played on goes to the last session's recorder, and
// a plain advance is confirmed by the watches of the program's transport side.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "playback/playback_areas.hpp"

namespace corvane::transport {
class TransportAreas;
}
namespace corvane::last_playback_session {
class SessionRecorder;
}

namespace corvane::plain_advance_confirm {

class PlayTrackAdvance final : public playback::PlayAdvance {
 public:
  // `areas` is the program's transport side, built before its play road and outliving it. A
  // confirmation's re-latch reports to `field_reports`, when given.
  PlayTrackAdvance(transport::TransportAreas& areas, std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                   std::shared_ptr<playback::FieldReports> field_reports = nullptr);

  void note_last_playback_session(std::string_view id, std::string_view name, std::string_view type) override;
  bool take_plain_advance_pending(const playback::SharedState& state, std::string_view renderer_id) override;
  // Nothing without a control URL to poll.
  void spawn_plain_advance_confirm(const playback::SharedState& state, std::string_view renderer_id,
                                   std::optional<std::string> control_url,
                                   const playback_strategy::TrackParams& track) override;

 private:
  transport::TransportAreas& areas_;
  const std::shared_ptr<last_playback_session::SessionRecorder> last_session_;
  const std::shared_ptr<playback::FieldReports> field_reports_;
};

}  // namespace corvane::plain_advance_confirm
