#pragma once
// What the play road hands to areas that are built elsewhere or later, for the callers that
// hold no state to reach its play listener through: the proxy's transcode record and the
// incident snapshot of the play sequence. The application installs the slots it has; an empty
// slot is skipped.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hook_slots.hpp"

namespace corvane::play_neighbours {

struct Diagnostics {
  // Whether the proxy failed to convert the stream behind the URL (the proxy's transcode record).
  std::function<bool(std::string_view stream_url)> network_session_transcode_failed;
  // A diagnostics snapshot for the trigger, with no device.
  std::function<void(std::string_view trigger)> schedule_incident_snapshot;
};

struct Neighbours {
  Diagnostics diagnostics;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (every slot empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

}  // namespace corvane::play_neighbours
