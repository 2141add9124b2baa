#include "registry/renderer_list.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "model/renderer_profile.hpp"
#include "registry/discovery_face.hpp"
#include "registry/discovery_stability.hpp"
#include "ipc/events.hpp"
#include "registry/raat_code_signing.hpp"
#include "registry/registry_listener.hpp"
#include "state/device_settings_types.hpp"

namespace corvane::upnp {
namespace {

nlohmann::json device_event_data(const renderer::Renderer& r) {
  return {{"can_play", r.can_play},
          {"ip", r.ip},
          {"mfr", r.manufacturer},
          {"model", r.model},
          {"raat_port", r.raat_port ? nlohmann::json(*r.raat_port) : nlohmann::json(nullptr)},
          {"roon_ready", r.is_roon_ready},
          {"type", r.transport_type}};
}

std::vector<renderer::Renderer> copy_records(app_state_lock::AppStateLock& state,
                                             state::DeviceSettingsMap* settings = nullptr) {
  std::vector<renderer::Renderer> list;
  auto locked = state.lock();
  // A poisoned lock still holds the last complete registry; the list stays usable.
  auto guard = std::move(locked).into_guard();
  list.reserve(guard->renderers.size());
  for (const auto& [id, record] : guard->renderers) list.push_back(record);
  if (settings != nullptr) *settings = guard->device_settings;
  return list;
}

}  // namespace

void emit_renderer_list(const SharedEmitter& emitter, const SharedState& state, const time::Clock& clock) {
  state::DeviceSettingsMap settings;
  std::vector<renderer::Renderer> list = copy_records(*state, &settings);
  for (auto& entry : list) state::device_settings_types::apply_device_settings(entry, settings);

  std::unordered_set<std::string> current;
  for (const auto& entry : list) current.insert(entry.id);
  auto& stability = discovery_stability::stability_of(*state);
  stability.record_emitted_list(current, clock);

  std::set<std::string> device_keys;
  for (const auto& entry : list) device_keys.insert(fmt::format("{}@{}", entry.name, entry.ip));
  for (const auto& entry : list) {
    const std::string device_key = fmt::format("{}@{}", entry.name, entry.ip);
    if (stability.is_unstable(entry.id) || stability.is_in_backoff(entry.id, clock)) continue;
    const std::string unseen = discovery_stability::unseen_key(entry.ip, entry.id);
    if (!stability.unseen_grace_elapsed(unseen, renderer::device_profile_of(entry), clock)) {
      continue;
    }
    const nlohmann::json data = device_event_data(entry);
    diagnostic_log::log_device_if_new(device_key, fmt::format("Device found: {}", entry.name), &data);
  }
  diagnostic_log::log_lost_devices_quiet(device_keys);

  for (auto& entry : list) {
    auto [unstable, failure_kind] = stability.snapshot_for_renderer(entry.id);
    entry.discovery_unstable = unstable;
    entry.discovery_failure_kind = std::move(failure_kind);
    if (unstable) {
      entry.discovery_hint = std::string(discovery_stability::kDiscoveryHint);
      stability.log_backoff_summary(entry.id, entry.name, entry.ip, clock);
    } else {
      entry.discovery_hint.reset();
    }
  }

  finalize_renderer_list_for_ui(list, state);
  if (auto* picker = state->renderer_registry().picker()) picker->on_renderer_list_for_boot_restore(list);
  emitter->emit_renderers_updated(list);
}

void emit_renderers(const SharedEmitter& emitter, const SharedState& state) {
  emitter->emit_renderers_updated(copy_records(*state));
}

void finalize_renderer_list_for_ui(std::vector<renderer::Renderer>& renderers, const SharedState& state) {
  // A list made without a state has nothing earlier to recall and nobody to tell.
  dual_stack_orphan_recovery::OrphanRecoveryRecords unkept;
  raat_code_signing::CodeSigningRecords unkept_signing;
  raat_code_signing::CodeSigningRecords& signing = state ? *raat_code_signing::records_of(*state) : unkept_signing;
  if (state) {
    auto locked = state->lock();
    if (locked) raat_code_signing::apply_pending_invalid_signatures(signing, locked.value()->renderers);
  }
  const discovery_face::FaceFoldReport report = discovery_face::prepare_picker_renderer_list(
      renderers, state ? dual_stack_orphan_recovery::records_of(*state) : unkept, signing);
  if (state) discovery_face::apply_pinned_zone_remaps(*state, report);
  disambiguate_renderer_names(renderers);
}

void disambiguate_renderer_names(std::vector<renderer::Renderer>& renderers) {
  for (auto& entry : renderers) {
    if (entry.custom_name && !entry.custom_name->empty()) entry.name = *entry.custom_name;
  }
  for (auto& entry : renderers) {
    if (entry.name.size() >= 4 && entry.name.starts_with("RAAT")) entry.name = fmt::format("Network Player ({})", entry.ip);
  }
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& entry : renderers) ++counts[entry.name];
  for (auto& entry : renderers) {
    if (counts[entry.name] >= 2) entry.name = fmt::format("{} ({})", entry.name, entry.ip);
  }
}

std::uint64_t renderer_count(app_state_lock::AppStateLock& state) {
  auto locked = state.lock();
  if (!locked) return 0;
  return locked.value()->renderers.size();
}

}  // namespace corvane::upnp
