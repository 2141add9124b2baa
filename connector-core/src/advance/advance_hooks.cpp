#include "advance/advance_hooks.hpp"

#include "advance/advance_owner.hpp"
#include "advance/advance_timing.hpp"
#include "advance/gapless_coverage.hpp"
#include "advance/plain_advance_confirm.hpp"
#include "advance/setnext_boundary.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::advance_hooks {

void fill_transport_slots(transport_neighbours::TrackAdvance& slots) {
  slots.engine_advance_may_proceed = [](std::string_view id, std::string_view attempt) {
    const auto [gapless, armed] = advance_owner::advance_context_for(id);
    return advance_owner::engine_advance_may_proceed(id, advance_owner::attempt_from_text(attempt), gapless, armed);
  };
  slots.is_boundary_verification_active = [](std::string_view id) {
    return setnext_boundary::is_boundary_verification_active(id);
  };
  slots.reset_start_grace = [](std::string_view id) { advance_timing::start_grace::reset_start_grace(id); };
  slots.cancel_plain_advance_confirm = [](std::string_view id) {
    plain_advance_confirm::cancel_plain_advance_confirm(id);
  };
  slots.mark_boundary_pending = [](std::string_view id) { gapless_coverage::mark_boundary_pending(id); };
  slots.observe_play_transition = [](std::string_view id) {
    advance_owner::track_transition::observe_track_transition(id, advance_owner::TrackTransitionSource::PlayUri);
  };
}

void install_track_end_readers() {
  transport_events::install_start_grace_reader(&advance_timing::start_grace::start_grace_snapshot,
                                               &advance_timing::start_grace::start_grace_uri_changed);
}

}  // namespace corvane::advance_hooks
