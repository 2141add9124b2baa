#pragma once
// The one hook registry code still takes from the application: the context object beacons
// carry under "ctx". Its callers (beacon writers across advance, playback, transport and
// registry) hold no shared state to reach a listener through. A slot left empty gives "{}".

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/hook_slots.hpp"

namespace corvane::registry_neighbours {

struct Neighbours {
  // The object beacons carry under "ctx".
  std::function<nlohmann::json()> fleet_beacon_context;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (all slots empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

// The installed context, or an empty object when none is installed.
nlohmann::json fleet_beacon_context();

}  // namespace corvane::registry_neighbours
