#include "renderers/upnp/upnp_sood_upgrade.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "discovery/description_fetch.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::upnp_sood_upgrade {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::upnp_sood_upgrade";

bool looks_like_raat_endpoint(std::string_view key, const renderer::Renderer& r) {
  return key.starts_with("raat-") || r.raat_port.has_value() || r.raat_probed || r.is_roon_ready;
}

}  // namespace

std::vector<Candidate> collect_sood_upnp_upgrade_candidates(
    const std::unordered_map<std::string, renderer::Renderer>& renderers) {
  std::vector<Candidate> candidates;
  for (const auto& [key, r] : renderers) {
    if (upnp::is_upnp_resolved(r) && upnp::is_raat_resolved(r)) continue;
    if (r.ip.empty() || !looks_like_raat_endpoint(key, r)) continue;
    candidates.emplace_back(key, r.ip);
  }
  return candidates;
}

std::optional<std::string> sood_upgrade_resolved_at_ip(const upnp::SharedState& state, std::string_view address) {
  auto locked = state->lock();
  if (!locked) return std::nullopt;
  for (const auto& [key, r] : locked.value()->renderers) {
    if (r.ip != address) continue;
    if (upnp::is_upnp_resolved(r)) return key;
    return std::nullopt;
  }
  return std::nullopt;
}

void emit_sood_upnp_upgrade_beacon(std::string_view event, std::string_view rid, std::string_view ip,
                                   std::string_view outcome, std::string_view detail) {
  const std::string suffix = detail.empty() ? std::string() : " detail=" + std::string(detail);
  CORVANE_LOG_INFO(kTarget, "[discovery] event={} rid={} ip={} outcome={}{}", event, rid, ip, outcome, suffix);
  diagnostic_log::log("info", "discovery", event,
                      nlohmann::json{{"detail", detail}, {"event", event}, {"ip", ip}, {"outcome", outcome},
                                     {"rid", rid}});
}

bool try_msearch_upgrade_for_sood_renderer(const UpgradeContext& context, const std::string& key,
                                           const std::string& address) {
  const auto& state = context.probe.state;
  upnp::DescriptionFetchContext fetch;
  fetch.state = state;
  fetch.services = context.probe.services;
  // The locations come only from answers of the asked address that point at that address.
  for (const auto& location : upnp::unicast_msearch_locations_for_ip_dual_pass(address, context.search)) {
    auto outcome = upnp::fetch_renderer_description_within(location, upnp::kDescriptionTimeout, fetch);
    if (!outcome || !*outcome) continue;
    {
      auto locked = state->lock();
      if (!locked) return false;
      const auto& renderers = locked.value()->renderers;
      if (const auto found = renderers.find(key);
          found != renderers.end() && upnp::is_upnp_resolved(found->second) && upnp::is_raat_resolved(found->second)) {
        return true;
      }
    }
    if (!upnp::merge_and_rekey(state, key, **outcome, "SOOD renderer")) return false;
    if (context.probe.emitter) upnp::emit_renderer_list(context.probe.emitter, state);
    if (sood_upgrade_resolved_at_ip(state, address)) return true;
  }
  return false;
}

void maintenance_sood_upnp_upgrade_one(const UpgradeContext& context, const std::string& key,
                                       const std::string& address) {
  emit_sood_upnp_upgrade_beacon("sood_upnp_upgrade_attempt", key, address, "started", "");
  if (!try_msearch_upgrade_for_sood_renderer(context, key, address)) {
    upnp::probe_upnp_for_sood_device(address, key, context.probe);
  }
  if (const auto resolved = sood_upgrade_resolved_at_ip(context.probe.state, address)) {
    emit_sood_upnp_upgrade_beacon("sood_upnp_upgrade_result", *resolved, address, "resolved", "");
  } else {
    emit_sood_upnp_upgrade_beacon("sood_upnp_upgrade_result", key, address, "still_pending",
                                  "descriptor_and_msearch_exhausted");
  }
}

void spawn_maintenance_sood_upnp_upgrades(runtime::BackgroundTasks& tasks,
                                          const std::shared_ptr<UpgradesInFlight>& in_flight,
                                          const UpgradeContext& context) {
  std::vector<Candidate> candidates;
  {
    auto locked = context.probe.state->lock();
    if (!locked) return;
    candidates = collect_sood_upnp_upgrade_candidates(locked.value()->renderers);
  }
  if (candidates.empty()) return;
  CORVANE_LOG_INFO(kTarget, "SOOD\u2192UPnP maintenance: {} renderer(s) pending upgrade", candidates.size());
  for (auto& [key, address] : candidates) {
    {
      std::lock_guard lock(in_flight->mutex);
      if (!in_flight->keys.insert(key).second) continue;
    }
    const Status started = tasks.spawn("sood-upnp-upgrade", [context, in_flight, key, address] {
      maintenance_sood_upnp_upgrade_one(context, key, address);
      std::lock_guard lock(in_flight->mutex);
      in_flight->keys.erase(key);
    });
    if (!started) {
      std::lock_guard lock(in_flight->mutex);
      in_flight->keys.erase(key);
    }
  }
}

}  // namespace corvane::upnp_sood_upgrade
