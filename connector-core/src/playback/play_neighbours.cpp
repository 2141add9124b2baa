#include "playback/play_neighbours.hpp"

#include "common/installed_hooks.hpp"

namespace corvane::play_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

std::vector<hook_slots::Slot> slots(const Neighbours& set) {
  return hook_slots::every_slot_of<Neighbours>({
      {"diagnostics.network_session_transcode_failed", bool(set.diagnostics.network_session_transcode_failed)},
      {"diagnostics.schedule_incident_snapshot", bool(set.diagnostics.schedule_incident_snapshot)},
  });
}

}  // namespace corvane::play_neighbours
