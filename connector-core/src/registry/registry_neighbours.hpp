#pragma once
// What the renderer registry, the picker list and the renderer-list emission tell areas that
// live elsewhere (zone self-heal, listening evidence, boot-time zone restore, the web view's
// remap event, the beacon context). The application installs the callbacks once at start-up;
// a slot left empty means that area is not present in this process and the call is skipped.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/hook_slots.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::registry_neighbours {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct ZoneHeal {
  std::function<void(std::string_view retired_id, std::string_view new_id)> notify_renderer_remapped;
  // Takes the state lock itself; the caller must not hold it.
  std::function<std::optional<std::string>(const SharedState&, std::string_view id)> resolve_from_tombstone;
  std::function<void(const SharedState&, std::string_view id)> on_lookup_miss;
  std::function<void(const SharedState&, std::string_view id, const renderer::Renderer&)> on_renderer_available;
  std::function<void(const SharedState&, std::string_view id, const renderer::Renderer&, std::string_view reason)>
      record_tombstone;
};

struct ListeningEvidence {
  std::function<std::optional<std::string>()> active_renderer_id;
  std::function<void(std::string_view id)> set_active_renderer;
  std::function<void(std::string_view id)> close_session;
};

struct Neighbours {
  ZoneHeal zone_heal;
  ListeningEvidence listening_evidence;
  std::function<void(const std::vector<renderer::Renderer>&)> on_renderer_list_for_boot_restore;
  // Sends "renderer-id-remapped" to the web view once the application handle exists.
  std::function<void(const nlohmann::json& payload)> emit_renderer_id_remapped;
  // The object beacons carry under "ctx".
  std::function<nlohmann::json()> fleet_beacon_context;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (all slots empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

// Convenience wrappers that skip an empty slot.
std::optional<std::string> listening_active_renderer_id();
nlohmann::json fleet_beacon_context();

}  // namespace corvane::registry_neighbours
