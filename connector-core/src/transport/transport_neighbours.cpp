#include "transport/transport_neighbours.hpp"

#include "common/installed_hooks.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::transport_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

template <typename Slot, typename... Args>
Status call_or_fail(const Slot& slot, std::string_view unavailable, Args&&... args) {
  if (!slot) return fail(std::string(unavailable));
  return slot(std::forward<Args>(args)...);
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

std::vector<hook_slots::Slot> slots(const Neighbours& set) {
  return hook_slots::every_slot_of<Neighbours>({
      {"service.is_alive", bool(set.service.is_alive)},
      {"service.send_line", bool(set.service.send_line)},
      {"service.broadcast", bool(set.service.broadcast)},
      {"power.sync_assertion", bool(set.power.sync_assertion)},
      {"track_advance.engine_advance_may_proceed", bool(set.track_advance.engine_advance_may_proceed)},
      {"track_advance.is_boundary_verification_active", bool(set.track_advance.is_boundary_verification_active)},
      {"track_advance.reset_start_grace", bool(set.track_advance.reset_start_grace)},
      {"track_advance.cancel_plain_advance_confirm", bool(set.track_advance.cancel_plain_advance_confirm)},
      {"track_advance.mark_boundary_pending", bool(set.track_advance.mark_boundary_pending)},
      {"track_advance.observe_play_transition", bool(set.track_advance.observe_play_transition)},
  });
}

bool service_is_alive() {
  const auto neighbours = current();
  return neighbours->service.is_alive && neighbours->service.is_alive();
}

Status service_send_line(const std::string& line, std::chrono::milliseconds limit) {
  return call_or_fail(current()->service.send_line, kServiceUnavailable, line, limit);
}

bool service_broadcast(std::string_view event, const std::string& payload_json) {
  const auto neighbours = current();
  return neighbours->service.broadcast && neighbours->service.broadcast(event, payload_json);
}

void power_sync_assertion(std::uint32_t live_monitors) {
  const auto neighbours = current();
  if (neighbours->power.sync_assertion) neighbours->power.sync_assertion(live_monitors);
}

namespace track_advance {

bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) {
  const auto neighbours = current();
  return neighbours->track_advance.engine_advance_may_proceed &&
         neighbours->track_advance.engine_advance_may_proceed(renderer_id, attempt);
}

bool is_boundary_verification_active(std::string_view renderer_id) {
  const auto neighbours = current();
  return neighbours->track_advance.is_boundary_verification_active &&
         neighbours->track_advance.is_boundary_verification_active(renderer_id);
}

void reset_start_grace(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.reset_start_grace) neighbours->track_advance.reset_start_grace(renderer_id);
}

void cancel_plain_advance_confirm(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.cancel_plain_advance_confirm) {
    neighbours->track_advance.cancel_plain_advance_confirm(renderer_id);
  }
}

void mark_boundary_pending(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.mark_boundary_pending) neighbours->track_advance.mark_boundary_pending(renderer_id);
}

void observe_play_transition(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.observe_play_transition) {
    neighbours->track_advance.observe_play_transition(renderer_id);
    return;
  }
  transport_events::clear_track_end_session(renderer_id);
}

}  // namespace track_advance

}  // namespace corvane::transport_neighbours
