#include "registry/registry_neighbours.hpp"

#include <nlohmann/json.hpp>

#include "common/installed_hooks.hpp"

namespace corvane::registry_neighbours {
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
      {"fleet_beacon_context", bool(set.fleet_beacon_context)},
  });
}

nlohmann::json fleet_beacon_context() {
  const auto neighbours = current();
  if (!neighbours->fleet_beacon_context) return nlohmann::json::object();
  return neighbours->fleet_beacon_context();
}

}  // namespace corvane::registry_neighbours
