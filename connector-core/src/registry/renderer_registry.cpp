#include "registry/renderer_registry.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "state/app_state_lock.hpp"
#include "logging/diagnostic_log.hpp"
#include "registry/discovery_zone.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "logging/logging.hpp"
#include "registry/registry_listener.hpp"
#include "state/listening_evidence.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::renderer_registry {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::renderer_registry";

// A hardware zone key built from manufacturer, model and name says only "same kind of player
// with the same name": two such players in one home share it. It identifies a device only
// together with its address.
bool durable_key_is_address_bound(const renderer::Renderer& record) {
  if (!discovery_zone::raat_suffix_of(record.id).empty()) return false;
  return durable_key_for_renderer(record).starts_with("hw:");
}

bool same_device_by_durable_key(const renderer::Renderer& a, const std::string& a_key, const renderer::Renderer& b) {
  if (durable_key_for_renderer(b) != a_key) return false;
  if (durable_key_is_address_bound(a) || durable_key_is_address_bound(b)) return a.ip == b.ip;
  return true;
}

template <typename Map>
void move_entry(Map& map, const std::string& from, const std::string& to) {
  auto node = map.extract(from);
  if (node.empty()) return;
  if (!map.contains(to)) {
    node.key() = to;
    map.insert(std::move(node));
  }
}

void write_beacon(std::string_view message, nlohmann::json data) {
  data["ctx"] = build_info::fleet_beacon_context();
  diagnostic_log::log("warn", "discovery", message, data);
}

}  // namespace

bool admits_renderer(const RendererMap& renderers, std::string_view id) {
  if (renderers.contains(std::string(id))) return true;
  return renderers.size() < kMaxRegisteredRenderers;
}

std::string normalize_durable_id(std::string_view id) {
  std::string_view trimmed = ascii::trim(id);
  if (trimmed.starts_with("uuid:")) trimmed.remove_prefix(5);
  return ascii::lower(trimmed);
}

std::string durable_key_for_renderer(const renderer::Renderer& record) {
  const std::string normalised = normalize_durable_id(record.id);
  if (!normalised.empty() && !normalised.starts_with("raat-") &&
      renderer::transport_kind_of(record) != renderer::TransportKind::local_native) {
    return "udn:" + normalised;
  }
  const std::string_view suffix = record.id.starts_with("raat-") ? std::string_view(record.id).substr(5) : "";
  std::string zone_key = discovery_zone::hardware_zone_key(record.manufacturer, record.model, suffix, record.name);
  if (!zone_key.empty()) return zone_key;
  if (!record.ip.empty()) return "ip:" + std::string(ascii::trim(record.ip));
  return "id:" + normalised;
}

void register_alias(const SharedState& state, std::string_view retired_id, std::string_view new_id,
                    std::string_view reason) {
  if (retired_id.empty() || new_id.empty() || retired_id == new_id) return;
  const std::string retired(retired_id);
  const std::string successor(new_id);
  {
    auto locked = state->lock();
    if (!locked) {
      CORVANE_LOG_ERROR(kTarget, "[RendererRegistry] register_alias: state lock");
      return;
    }
    auto& inner = *locked.value();
    if (const auto found = inner.renderer_aliases.find(retired);
        found != inner.renderer_aliases.end() && found->second == successor) {
      return;
    }
    inner.renderer_aliases[retired] = successor;
    if (inner.active_renderer_id == retired) inner.active_renderer_id = successor;
    move_entry(inner.custom_names, retired, successor);
    move_entry(inner.device_settings, retired, successor);
  }
  CORVANE_LOG_WARN(kTarget, "[RendererRegistry] renderer_remapped from={} to={} reason={}", retired, successor, reason);
  write_beacon("renderer_remapped", {{"from", retired}, {"to", successor}, {"reason", std::string(reason)}});

  const auto& registry = state->renderer_registry();
  if (auto* listening = registry.listening(); listening != nullptr && listening->active_renderer_id() == retired) {
    bool successor_present = false;
    if (auto locked = state->lock()) successor_present = locked.value()->renderers.contains(successor);
    if (successor_present) listening->set_active_renderer(successor);
  }
  if (auto* heal = registry.zone_heal()) heal->notify_renderer_remapped(retired, successor);
  if (auto* picker = registry.picker()) {
    picker->emit_renderer_id_remapped(
        nlohmann::json{{"from", retired}, {"to", successor}, {"reason", std::string(reason)}});
  }
}

Result<LookupResult> lookup_renderer(const SharedState& state, std::string_view id) {
  const std::string wanted(id);
  const std::string normalised = normalize_durable_id(wanted);
  std::optional<LookupResult> resolved;
  std::string alias_reason;  // set when the answer must be recorded as an alias
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto& inner = *locked.value();
    if (const auto direct = inner.renderers.find(wanted); direct != inner.renderers.end()) {
      return LookupResult{wanted, direct->second, std::nullopt};
    }

    std::string reached = wanted;
    std::vector<std::string> walked{wanted};
    for (auto next = inner.renderer_aliases.find(reached); next != inner.renderer_aliases.end();
         next = inner.renderer_aliases.find(reached)) {
      reached = next->second;
      if (std::find(walked.begin(), walked.end(), reached) != walked.end()) break;
      walked.push_back(reached);
    }
    if (reached != wanted) {
      if (const auto hit = inner.renderers.find(reached); hit != inner.renderers.end()) {
        resolved = LookupResult{reached, hit->second, wanted};
      }
    }

    // Similar-looking ids are different devices: only an id that names the same UDN once
    // trimmed, stripped of "uuid:" and lower-cased is the same renderer. Several equal
    // candidates resolve to the smallest key, so the answer does not depend on map order.
    const auto smallest_key_where = [&](auto&& matches) -> const std::pair<const std::string, renderer::Renderer>* {
      const std::pair<const std::string, renderer::Renderer>* best = nullptr;
      for (const auto& entry : inner.renderers) {
        if (matches(entry) && (best == nullptr || entry.first < best->first)) best = &entry;
      }
      return best;
    };
    if (!resolved && !normalised.empty()) {
      if (const auto* hit = smallest_key_where([&](const auto& entry) { return normalize_durable_id(entry.first) == normalised; })) {
        resolved = LookupResult{hit->first, hit->second, wanted};
        alias_reason = "durable_id_match";
      }
    }
    if (!resolved) {
      const std::string wanted_key = (wanted.starts_with("raat-") ? "id:" : "udn:") + normalised;
      if (const auto* hit = smallest_key_where([&](const auto& entry) { return durable_key_for_renderer(entry.second) == wanted_key; })) {
        resolved = LookupResult{hit->first, hit->second, wanted};
        alias_reason = "durable_key_match";
      }
    }
  }
  if (resolved) {
    if (alias_reason.empty()) {
      CORVANE_LOG_WARN(kTarget, "[RendererRegistry] renderer_id_resolved stale={} canonical={}", wanted,
                       resolved->canonical_id);
    } else {
      register_alias(state, wanted, resolved->canonical_id, alias_reason);
    }
    return std::move(*resolved);
  }

  auto* heal = state->renderer_registry().zone_heal();
  if (const auto successor = heal != nullptr ? heal->resolve_from_tombstone(state, wanted) : std::nullopt) {
    auto locked = state->lock();
    if (locked) {
      if (const auto hit = locked.value()->renderers.find(*successor); hit != locked.value()->renderers.end()) {
        return LookupResult{*successor, hit->second, wanted};
      }
    }
  }
  emit_registry_orphan_detected(wanted, "lookup_miss");
  dual_stack_orphan_recovery::on_registry_orphan_lookup_miss(state, wanted, "lookup_miss");
  if (heal != nullptr) heal->on_lookup_miss(state, wanted);
  return Error(fmt::format("Renderer {} not found", wanted));
}

void after_renderer_inserted(const SharedState& state, std::string_view id) {
  const std::string inserted(id);
  renderer::Renderer record;
  std::vector<std::string> stale_ids;
  {
    auto locked = state->lock();
    if (!locked) {
      CORVANE_LOG_ERROR(kTarget, "[RendererRegistry] after_renderer_inserted: state lock");
      return;
    }
    auto& renderers = locked.value()->renderers;
    const auto found = renderers.find(inserted);
    if (found == renderers.end()) return;
    renderer::register_transport_kind(found->second);
    record = found->second;
    const std::string key = durable_key_for_renderer(record);
    const std::string normalised = normalize_durable_id(inserted);
    for (const auto& [other_id, other] : renderers) {
      if (other_id == inserted) continue;
      const bool same_id = !normalised.empty() && normalize_durable_id(other_id) == normalised;
      if (same_id || same_device_by_durable_key(record, key, other)) stale_ids.push_back(other_id);
    }
  }
  for (const auto& stale_id : stale_ids) {
    register_alias(state, stale_id, inserted, "durable_reregistration");
    auto locked = state->lock();
    if (!locked) {
      CORVANE_LOG_ERROR(kTarget, "[RendererRegistry] after_renderer_inserted: state lock");
      return;
    }
    if (locked.value()->renderers.erase(stale_id) > 0) {
      CORVANE_LOG_WARN(kTarget, "[RendererRegistry] removed stale registry entry id={} canonical={} ip={}", stale_id,
                       inserted, record.ip);
    }
  }
  if (auto* heal = state->renderer_registry().zone_heal()) heal->on_renderer_available(state, inserted, record);
  dual_stack_orphan_recovery::clear_pending_if_playable_upnp_at_ip(*state, record.ip);
}

void before_renderer_removed(const SharedState& state, std::string_view id, std::string_view reason) {
  const std::string leaving(id);
  renderer::Renderer record;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto found = locked.value()->renderers.find(leaving);
    if (found == locked.value()->renderers.end()) return;
    record = found->second;
  }
  const auto& registry = state->renderer_registry();
  bool is_active = registry.listening() != nullptr && registry.listening()->active_renderer_id() == leaving;
  if (!is_active) {
    auto locked = state->lock();
    is_active = locked && locked.value()->active_renderer_id == leaving;
  }
  dual_stack_orphan_recovery::on_upnp_renderer_removed(state, record, reason);
  if (!is_active) return;
  emit_registry_orphan_detected(leaving, reason);
  if (auto* heal = registry.zone_heal()) heal->record_tombstone(state, leaving, record, reason);
}

void emit_registry_orphan_detected(std::string_view stale_id, std::string_view reason) {
  CORVANE_LOG_WARN(kTarget, "[RendererRegistry] registry_orphan_detected stale_id={} reason={}", stale_id, reason);
  write_beacon("registry_orphan_detected", {{"stale_id", std::string(stale_id)}, {"reason", std::string(reason)}});
}

}  // namespace corvane::renderer_registry
