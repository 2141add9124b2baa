#include "registry/discovery_zone.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "state/app_state_lock.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"

namespace corvane::discovery_zone {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_zone";

std::string zone_key_of(const renderer::Renderer& record) {
  return hardware_zone_key(record.manufacturer, record.model, raat_suffix_of(record.id), record.name);
}

}  // namespace

std::string_view raat_suffix_of(std::string_view id) {
  if (id.size() >= 5 && id.starts_with("raat-")) return id.substr(5);
  return {};
}

std::string hardware_zone_key(std::string_view manufacturer, std::string_view model, std::string_view raat_suffix,
                              std::string_view name) {
  if (const auto suffix = ascii::trim(raat_suffix); !suffix.empty()) return fmt::format("hw:{}", suffix);
  const std::string maker = ascii::lower(ascii::trim(manufacturer));
  const std::string kind = ascii::lower(ascii::trim(model));
  if (maker.empty() && kind.empty()) return {};
  return fmt::format("hw:{}:{}:{}", maker, kind, ascii::lower(ascii::trim(name)));
}

std::string dedup_and_rebind_zone(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                  const renderer::Renderer& incoming) {
  const std::string key = zone_key_of(incoming);
  if (key.empty()) return incoming.id;
  // Only a key from the endpoint's own identifier names one device. Maker, model and name say
  // "same kind of player, same name": two of them in one home (both still called by their
  // default name) are two devices, so that evidence counts only at the same address.
  const bool key_names_one_device = !raat_suffix_of(incoming.id).empty();
  std::vector<std::string> stale_ids;
  {
    auto locked = state->lock();
    if (!locked) {
      CORVANE_LOG_ERROR(kTarget, "[DiscoveryZone] rebind skipped: {}", locked.error().message);
      return incoming.id;
    }
    for (const auto& [map_key, entry] : locked.value()->renderers) {
      if (map_key == incoming.id) continue;
      if (entry.ip == incoming.ip && entry.id == incoming.id) continue;
      const bool same_key = zone_key_of(entry) == key;
      const bool stale = same_key && (key_names_one_device || entry.ip == incoming.ip);
      if (stale) stale_ids.push_back(map_key);
    }
  }
  if (stale_ids.empty()) return incoming.id;

  for (const auto& stale_id : stale_ids) {
    {
      auto locked = state->lock();
      if (!locked) return incoming.id;
      auto& inner = *locked.value();
      auto node = inner.renderers.extract(stale_id);
      if (node.empty()) continue;
      CORVANE_LOG_WARN(kTarget,
                       "[DiscoveryZone] rebind hardware_key={} removed stale zone id={} ip={} \u2192 id={} ip={}", key,
                       stale_id, node.mapped().ip, incoming.id, incoming.ip);
      if (auto name = inner.custom_names.extract(stale_id); !name.empty()) {
        inner.custom_names.insert_or_assign(incoming.id, std::move(name.mapped()));
      }
      if (auto settings = inner.device_settings.extract(stale_id); !settings.empty()) {
        inner.device_settings.insert_or_assign(incoming.id, std::move(settings.mapped()));
      }
    }
    renderer_registry::register_alias(state, stale_id, incoming.id, "hardware_rebind");
  }
  CORVANE_LOG_INFO(kTarget, "[DiscoveryZone] rebind complete hardware_key={} canonical_id={} ip={}", key, incoming.id,
                   incoming.ip);
  return incoming.id;
}

}  // namespace corvane::discovery_zone
