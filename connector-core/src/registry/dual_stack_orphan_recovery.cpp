#include "registry/dual_stack_orphan_recovery.hpp"

#include <atomic>
#include <map>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "state/app_state_lock.hpp"
#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "registry/discovery_face.hpp"
#include "registry/registry_listener.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::dual_stack_orphan_recovery {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::dual_stack_orphan_recovery";
// A burst of removals and misses for one address makes a single probe.
constexpr auto kMinAttemptSpacing = std::chrono::seconds(8);

std::chrono::steady_clock::time_point now(const OrphanRecoveryRecords& records) {
  const time::Clock* clock = records.clock.load();
  return (clock != nullptr ? *clock : time::system_clock()).now_steady();
}

bool is_known_dual_stack(OrphanRecoveryRecords& records, std::string_view ip) {
  auto known = records.known_dual_stack_ips.lock();
  return !known.was_poisoned() && known->contains(ip);
}

}  // namespace

OrphanRecoveryRecords& records_of(app_state_lock::AppStateLock& state) { return state.part<OrphanRecoveryRecords>(); }

void note_dual_stack_at_ip(OrphanRecoveryRecords& records, std::string_view ip) {
  const std::string_view trimmed = ascii::trim(ip);
  if (trimmed.empty()) return;
  auto known = records.known_dual_stack_ips.lock();
  if (known.was_poisoned()) return;
  known->emplace(trimmed);
}

void record_dual_stack_from_renderers(OrphanRecoveryRecords& records, const std::vector<renderer::Renderer>& renderers) {
  std::unordered_map<std::string_view, std::pair<bool, bool>> faces;  // ip -> (raat face, upnp face)
  for (const auto& record : renderers) {
    if (record.ip.empty()) continue;
    auto& [raat, upnp] = faces[record.ip];
    raat = raat || discovery_face::is_raat_roon_face(record);
    upnp = upnp || discovery_face::is_upnp_descriptor_face(record);
  }
  for (const auto& [ip, seen] : faces) {
    if (seen.first && seen.second) note_dual_stack_at_ip(records, ip);
  }
}

bool raat_face_at_ip(app_state_lock::AppStateLock& state, std::string_view ip) {
  auto locked = state.lock();
  if (!locked) return false;
  for (const auto& [id, record] : locked.value()->renderers) {
    if (record.ip == ip && discovery_face::is_raat_roon_face(record)) return true;
  }
  return false;
}

void on_upnp_renderer_removed(const SharedState& state, const renderer::Renderer& removed, std::string_view reason) {
  const std::string ip(ascii::trim(removed.ip));
  if (ip.empty() || !discovery_face::is_upnp_descriptor_face(removed)) return;
  const bool raat_here = raat_face_at_ip(*state, ip);
  if (!raat_here && !is_known_dual_stack(records_of(*state), ip)) return;
  note_dual_stack_at_ip(records_of(*state), ip);
  schedule_upnp_rediscovery(state, ip, removed.id, reason);
}

void on_registry_orphan_lookup_miss(const SharedState& state, std::string_view missed_id, std::string_view reason) {
  if (missed_id.starts_with("raat-")) return;
  std::string ip;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto& inner = *locked.value();
    const auto alias = inner.renderer_aliases.find(std::string(missed_id));
    if (alias == inner.renderer_aliases.end()) return;
    const auto successor = inner.renderers.find(alias->second);
    if (successor == inner.renderers.end()) return;
    ip = successor->second.ip;
  }
  if (ip.empty() || !raat_face_at_ip(*state, ip)) return;
  note_dual_stack_at_ip(records_of(*state), ip);
  schedule_upnp_rediscovery(state, ip, missed_id, reason);
}

void schedule_upnp_rediscovery(const SharedState& state, std::string_view ip, std::string_view stale_upnp_id,
                               std::string_view reason) {
  const auto at = now(records_of(*state));
  {
    auto table = records_of(*state).pending.lock();
    if (table.was_poisoned()) return;
    if (const auto found = table->find(ip);
        found != table->end() && at - found->second.last_attempt_at < kMinAttemptSpacing) {
      return;
    }
    (*table)[std::string(ip)] = PendingRecovery{std::string(stale_upnp_id), std::string(reason), at, at};
  }
  emit_orphan_recovery_beacon("rediscovery_scheduled", ip, stale_upnp_id, reason);
  const std::string address(ip);
  if (auto* probe = state->renderer_registry().rescue_probe()) {
    probe->start_rescue_probe(state, address,
                              [state, address](bool found) { finish_rediscovery(*state, address, found); });
  }
}

void finish_rediscovery(app_state_lock::AppStateLock& state, const std::string& ip, bool found) {
  std::optional<PendingRecovery> entry;
  {
    auto table = records_of(state).pending.lock();
    if (!table.was_poisoned()) {
      if (const auto hit = table->find(ip); hit != table->end()) {
        hit->second.last_attempt_at = now(records_of(state));
        entry = hit->second;
      }
    }
  }
  if (found) {
    clear_pending_if_playable_upnp_at_ip(state, ip);
    return;
  }
  if (!entry) {
    emit_orphan_recovery_beacon("rediscovery_miss", ip, std::nullopt, std::nullopt);
    return;
  }
  const auto age_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now(records_of(state)) - entry->scheduled_at).count();
  const std::string detail = fmt::format("stale={} reason={} age_ms={}", entry->stale_upnp_id, entry->reason, age_ms);
  emit_orphan_recovery_beacon("rediscovery_miss", ip, entry->stale_upnp_id, detail);
}

bool is_upnp_rediscovery_pending(OrphanRecoveryRecords& records, std::string_view ip) {
  const std::string_view trimmed = ascii::trim(ip);
  if (trimmed.empty()) return false;
  auto table = records.pending.lock();
  return !table.was_poisoned() && table->contains(trimmed);
}

void clear_pending_if_playable_upnp_at_ip(app_state_lock::AppStateLock& state, std::string_view ip) {
  const std::string_view trimmed = ascii::trim(ip);
  if (trimmed.empty()) return;
  bool playable_here = false;
  {
    auto locked = state.lock();
    if (!locked) return;
    for (const auto& [id, record] : locked.value()->renderers) {
      if (record.ip == trimmed && discovery_face::is_playable_picker_face(record)) {
        playable_here = true;
        break;
      }
    }
  }
  if (!playable_here) return;
  bool removed = false;
  {
    auto table = records_of(state).pending.lock();
    if (table.was_poisoned()) return;
    if (const auto found = table->find(trimmed); found != table->end()) {
      table->erase(found);
      removed = true;
    }
  }
  if (removed) emit_orphan_recovery_beacon("upnp_restored", trimmed, std::nullopt, std::nullopt);
}

void emit_orphan_recovery_beacon(std::string_view outcome, std::string_view ip,
                                 std::optional<std::string_view> stale_upnp_id,
                                 std::optional<std::string_view> detail) {
  CORVANE_LOG_WARN(kTarget, "[DualStackOrphan] orphan_recovery outcome={} ip={} stale_upnp_id={}", outcome, ip,
                   stale_upnp_id.value_or("-"));
  const auto optional_text = [](std::optional<std::string_view> text) {
    return text ? nlohmann::json(std::string(*text)) : nlohmann::json(nullptr);
  };
  nlohmann::json data = {{"outcome", std::string(outcome)},
                         {"ip", std::string(ip)},
                         {"stale_upnp_id", optional_text(stale_upnp_id)},
                         {"detail", optional_text(detail)},
                         {"ctx", build_info::fleet_beacon_context()}};
  diagnostic_log::log("warn", "discovery", "orphan_recovery", data);
}

std::optional<PendingRecovery> pending_for(OrphanRecoveryRecords& records, std::string_view ip) {
  auto table = records.pending.lock();
  if (const auto found = table->find(ip); found != table->end()) return found->second;
  return std::nullopt;
}

}  // namespace corvane::dual_stack_orphan_recovery
