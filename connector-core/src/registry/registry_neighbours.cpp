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
      {"zone_heal.notify_renderer_remapped", bool(set.zone_heal.notify_renderer_remapped)},
      {"zone_heal.resolve_from_tombstone", bool(set.zone_heal.resolve_from_tombstone)},
      {"zone_heal.on_lookup_miss", bool(set.zone_heal.on_lookup_miss)},
      {"zone_heal.on_renderer_available", bool(set.zone_heal.on_renderer_available)},
      {"zone_heal.record_tombstone", bool(set.zone_heal.record_tombstone)},
      {"listening_evidence.active_renderer_id", bool(set.listening_evidence.active_renderer_id)},
      {"listening_evidence.set_active_renderer", bool(set.listening_evidence.set_active_renderer)},
      {"listening_evidence.close_session", bool(set.listening_evidence.close_session)},
      {"on_renderer_list_for_boot_restore", bool(set.on_renderer_list_for_boot_restore)},
      {"emit_renderer_id_remapped", bool(set.emit_renderer_id_remapped)},
      {"fleet_beacon_context", bool(set.fleet_beacon_context)},
  });
}

std::optional<std::string> listening_active_renderer_id() {
  const auto neighbours = current();
  if (!neighbours->listening_evidence.active_renderer_id) return std::nullopt;
  return neighbours->listening_evidence.active_renderer_id();
}

nlohmann::json fleet_beacon_context() {
  const auto neighbours = current();
  if (!neighbours->fleet_beacon_context) return nlohmann::json::object();
  return neighbours->fleet_beacon_context();
}

}  // namespace corvane::registry_neighbours
