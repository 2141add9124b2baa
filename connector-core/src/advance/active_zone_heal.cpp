#include "advance/active_zone_heal.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"
#include "registry/renderer_registry.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::active_zone_heal {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::active_zone_heal";

std::optional<std::string> find_by_durable_key(const SharedState& state, const std::string& durable_key) {
  auto locked = state->lock();
  if (!locked) return std::nullopt;
  // The smallest matching key, so the answer does not depend on the map's order.
  std::optional<std::string> found;
  for (const auto& [id, record] : locked.value()->renderers) {
    if (renderer_registry::durable_key_for_renderer(record) == durable_key && (!found || id < *found)) found = id;
  }
  return found;
}

// Every renderer restart starts a heal that retries until the device is back: only the heal's
// outcome reaches the text log's usual levels, a warning when the device never returned.
logging::Level selfheal_text_level(std::string_view outcome) {
  if (outcome == "tombstone_recorded" || outcome == "heal_retry") return logging::Level::Debug;
  if (outcome == "heal_exhausted") return logging::Level::Warn;
  return logging::Level::Info;
}

}  // namespace

ActiveZoneHeal::ActiveZoneHeal(EventEmitter emitter) : emitter_(std::move(emitter)) {}

void ActiveZoneHeal::set_heal_base_delay(std::chrono::milliseconds first) { base_delay_.store(first); }

std::chrono::milliseconds ActiveZoneHeal::base_delay() const { return base_delay_.load(); }

void ActiveZoneHeal::emit_event(std::string_view event, const nlohmann::json& payload) const {
  if (emitter_) emitter_(event, payload);
}

void ActiveZoneHeal::announce_reconnected(std::string_view stale_id, std::string_view new_id,
                                          std::string_view zone_name) const {
  emit_event("zone-reconnected",
             {{"from", std::string(stale_id)}, {"to", std::string(new_id)}, {"zoneName", std::string(zone_name)}});
}

void ActiveZoneHeal::run_heal_loop(const std::stop_token& stop, SharedState state, const std::string& stale_id) {
  for (;;) {
    std::chrono::steady_clock::duration wait{};
    {
      auto map = tombstones_.lock();
      if (map.was_poisoned()) {
        CORVANE_LOG_ERROR(kTarget, "[ActiveZoneHeal] heal loop stopped: tombstone lock");
        return;
      }
      const auto found = map->find(stale_id);
      if (found == map->end() || found->second.attempts >= kMaxHealAttempts) return;
      const auto now = Clock::now();
      if (found->second.next_attempt_at > now) wait = found->second.next_attempt_at - now;
    }
    if (wait.count() > 0) {
      // Nothing notifies: the wait ends at the next attempt or when the owner goes.
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    ActiveTombstone copy;
    {
      auto map = tombstones_.lock();
      if (map.was_poisoned()) return;
      const auto found = map->find(stale_id);
      if (found == map->end()) return;
      found->second.attempts += 1;
      copy = found->second;
    }
    if (const auto successor = find_by_durable_key(state, copy.durable_key)) {
      renderer_registry::register_alias(state, stale_id, *successor, "heal_loop");
      emit_selfheal("heal_loop_resolved", stale_id, successor, copy.attempts, copy);
      bool resolved_here = false;
      {
        auto map = tombstones_.lock();
        if (!map.was_poisoned()) resolved_here = map->erase(stale_id) > 0;
      }
      // The page heard "zone-reconnecting"; whichever road finds the device tells it the zone is back.
      if (resolved_here) announce_reconnected(stale_id, *successor, copy.zone_name);
      return;
    }
    auto map = tombstones_.lock();
    if (map.was_poisoned()) return;
    const auto found = map->find(stale_id);
    if (found == map->end()) return;
    if (found->second.attempts < kMaxHealAttempts) {
      const auto factor = 1u << std::min<std::uint32_t>(found->second.attempts, 4);
      found->second.next_attempt_at = Clock::now() + base_delay() * factor;
      emit_selfheal("heal_retry", stale_id, std::nullopt, found->second.attempts, found->second);
      continue;
    }
    emit_selfheal("heal_exhausted", stale_id, std::nullopt, found->second.attempts, found->second);
    map->erase(found);
    return;
  }
}

void emit_selfheal(std::string_view outcome, std::string_view stale_id, const std::optional<std::string>& canonical_id,
                   std::uint32_t attempts, const std::optional<ActiveTombstone>& tombstone) {
  const std::string stale = tombstone ? tombstone->stale_id : std::string(stale_id);
  const std::string durable_key = tombstone ? tombstone->durable_key : "-";
  const std::string zone_name = tombstone ? tombstone->zone_name : "-";
  const std::string reason = tombstone ? tombstone->removal_reason : "-";
  const std::uint64_t age_ms =
      tombstone ? static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tombstone->recorded_at).count())
                : 0;
  CORVANE_LOG(selfheal_text_level(outcome), kTarget,
              "[ActiveZoneHeal] active_zone_selfheal outcome={} stale_id={} zone={} reason={} age_ms={} "
              "canonical={} attempts={}",
              outcome, stale, zone_name, reason, age_ms, canonical_id.value_or("-"), attempts);
  nlohmann::json data = {{"outcome", std::string(outcome)},
                         {"stale_id", stale},
                         {"zone_name", zone_name},
                         {"removal_reason", reason},
                         {"tombstone_age_ms", age_ms},
                         {"durable_key", durable_key},
                         {"canonical_id", canonical_id ? nlohmann::json(*canonical_id) : nlohmann::json(nullptr)},
                         {"attempts", attempts},
                         {"ctx", build_info::fleet_beacon_context()}};
  diagnostic_log::log("warn", "transport", "active_zone_selfheal", data);
}

void ActiveZoneHeal::record_tombstone(const SharedState& state, std::string_view stale_id,
                                      const renderer::Renderer& removed, std::string_view reason) {
  const auto now = Clock::now();
  ActiveTombstone tombstone{std::string(stale_id), renderer_registry::durable_key_for_renderer(removed), removed.name,
                            std::string(reason),   now,
                            now + base_delay(),    0};
  {
    auto map = tombstones_.lock();
    if (!map.was_poisoned()) (*map)[tombstone.stale_id] = tombstone;
  }
  emit_event("zone-reconnecting",
             {{"rendererId", tombstone.stale_id},
              {"zoneName", tombstone.zone_name},
              {"message", fmt::format("Lost contact with {} — reconnecting…", tombstone.zone_name)}});
  emit_selfheal("tombstone_recorded", stale_id, std::nullopt, 0, tombstone);
  const Status started = heal_loops_.spawn(
      "zone-heal", [this, state, id = tombstone.stale_id](std::stop_token stop) mutable {
        // The state goes with the loop's end, not the thread's, so that a loop that held its
        // last reference is already past every member of this object.
        run_heal_loop(stop, std::move(state), id);
      });
  if (!started) CORVANE_LOG_ERROR(kTarget, "[ActiveZoneHeal] heal loop not started: {}", started.error().message);
}

void ActiveZoneHeal::on_lookup_miss(const SharedState& state, std::string_view missing_id) {
  {
    auto map = tombstones_.lock();
    if (!map.was_poisoned() && map->contains(missing_id)) return;
  }
  const std::string wanted = renderer_registry::normalize_durable_id(missing_id);
  if (wanted.empty()) return;
  // Only the same device: the same id once normalised, or the same durable key. A partial
  // match of ids would alias one device's id to another device for good.
  const std::string wanted_key = (wanted.starts_with("raat-") ? "id:" : "udn:") + wanted;
  std::optional<std::string> found;
  {
    auto locked = state->lock();
    if (!locked) return;
    for (const auto& [id, record] : locked.value()->renderers) {
      const bool same = renderer_registry::normalize_durable_id(id) == wanted ||
                        renderer_registry::durable_key_for_renderer(record) == wanted_key;
      if (same && (!found || id < *found)) found = id;
    }
  }
  if (!found) return;
  renderer_registry::register_alias(state, missing_id, *found, "lookup_miss_heal");
  emit_selfheal("lookup_healed", missing_id, found, 0, std::nullopt);
}

void ActiveZoneHeal::on_renderer_available(const SharedState& state, std::string_view new_id,
                                           const renderer::Renderer& renderer) {
  const std::string key = renderer_registry::durable_key_for_renderer(renderer);
  const std::string normalised = renderer_registry::normalize_durable_id(new_id);
  std::vector<std::string> matched;
  {
    auto map = tombstones_.lock();
    if (map.was_poisoned()) {
      CORVANE_LOG_ERROR(kTarget, "[ActiveZoneHeal] on_renderer_available: tombstone lock");
      return;
    }
    for (auto it = map->begin(); it != map->end();) {
      // A device back under its own id (restarted, same UDN) resolves its tombstone too: no
      // alias is needed, but the page waits for "zone-reconnected".
      const bool same = it->second.durable_key == key ||
                        renderer_registry::normalize_durable_id(it->second.stale_id) == normalised;
      if (!same) {
        ++it;
        continue;
      }
      emit_selfheal("resolved", it->first, std::string(new_id), it->second.attempts, std::nullopt);
      matched.push_back(it->first);
      it = map->erase(it);
    }
  }
  for (const auto& stale : matched) {
    renderer_registry::register_alias(state, stale, new_id, "heal_reregistration");
  }
  for (const auto& stale : matched) announce_reconnected(stale, new_id, renderer.name);
}

std::optional<std::string> ActiveZoneHeal::resolve_from_tombstone(const SharedState& state,
                                                                  std::string_view stale_id) {
  std::optional<ActiveTombstone> tombstone = tombstone_for(stale_id);
  if (!tombstone) return std::nullopt;
  return find_by_durable_key(state, tombstone->durable_key);
}

void ActiveZoneHeal::notify_renderer_remapped(std::string_view old_id, std::string_view new_id) {
  auto map = tombstones_.lock();
  if (map.was_poisoned()) return;
  const auto found = map->find(old_id);
  if (found == map->end()) return;
  map->erase(found);
  emit_selfheal("remapped", old_id, std::string(new_id), 0, std::nullopt);
}

std::optional<ActiveTombstone> ActiveZoneHeal::tombstone_for(std::string_view stale_id) {
  auto map = tombstones_.lock();
  if (map.was_poisoned()) return std::nullopt;
  const auto found = map->find(stale_id);
  if (found == map->end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane::active_zone_heal
