#include "registry/discovery_stability.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "state/app_state_lock.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::discovery_stability {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_stability";
constexpr auto kSummaryInterval = std::chrono::seconds(59);

std::chrono::seconds backoff_delay(std::uint32_t level) {
  const auto delay = std::chrono::seconds(30) * (1u << std::min<std::uint32_t>(level, 4));
  return std::min<std::chrono::seconds>(delay, std::chrono::seconds(300));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

DiscoveryStability& stability_of(const app_state_lock::AppStateLock& state) {
  return state.part<DiscoveryStability>();
}

// A half-updated stability map cannot be trusted by anyone: the calling task fails.
DiscoveryStability::StabilityTable::Guard DiscoveryStability::lock_stability() {
  auto guard = stability_.lock();
  if (guard.was_poisoned()) throw std::runtime_error("discovery_stability lock");
  return guard;
}

DiscoveryStability::DeviceStability& DiscoveryStability::record_for(TextMap<DeviceStability>& table,
                                                                    std::string_view renderer_id) {
  auto found = table.find(renderer_id);
  if (found == table.end()) found = table.emplace(std::string(renderer_id), DeviceStability{}).first;
  return found->second;
}

std::uint32_t DiscoveryStability::count_flap_cycles(
    const std::deque<std::pair<time::SteadyTime, Transition>>& transitions) {
  std::uint32_t cycles = 0;
  for (std::size_t i = 1; i < transitions.size(); ++i) {
    if (transitions[i - 1].second == Transition::Lost && transitions[i].second == Transition::Found) ++cycles;
  }
  return cycles;
}

void DiscoveryStability::record_transition(std::string_view renderer_id, Transition transition,
                                           const time::Clock& clock) {
  const auto now = clock.now_steady();
  auto table = lock_stability();
  DeviceStability& record = record_for(*table, renderer_id);
  while (!record.transitions.empty()) {
    const auto age = std::max(now - record.transitions.front().first, time::SteadyTime::duration::zero());
    if (age <= kTransitionWindow) break;
    record.transitions.pop_front();
  }
  record.transitions.emplace_back(now, transition);
  record.flap_cycles = count_flap_cycles(record.transitions);
  if (record.flap_cycles >= kUnstableFlapCycles) {
    record.backoff_level = std::min(record.backoff_level + 1, kMaxBackoffLevel);
    record.backoff_until = now + backoff_delay(record.backoff_level);
    record.unstable = true;
  }
}

void DiscoveryStability::record_emitted_list(const std::unordered_set<std::string>& renderer_ids,
                                             const time::Clock& clock) {
  auto previous = previous_list_ids_.lock();
  for (const auto& id : *previous) {
    if (!renderer_ids.contains(id)) record_device_lost(id, clock);
  }
  for (const auto& id : renderer_ids) {
    if (!previous->contains(id)) record_device_found(id, clock);
  }
  *previous = renderer_ids;
}

void DiscoveryStability::record_device_found(std::string_view renderer_id, const time::Clock& clock) {
  record_transition(renderer_id, Transition::Found, clock);
}

void DiscoveryStability::record_device_lost(std::string_view renderer_id, const time::Clock& clock) {
  record_transition(renderer_id, Transition::Lost, clock);
}

bool DiscoveryStability::is_unstable(std::string_view renderer_id) {
  auto table = lock_stability();
  return record_for(*table, renderer_id).unstable;
}

bool DiscoveryStability::is_in_backoff(std::string_view renderer_id, const time::Clock& clock) {
  const auto now = clock.now_steady();
  auto table = lock_stability();
  const auto& until = record_for(*table, renderer_id).backoff_until;
  return until.has_value() && now < *until;
}

bool DiscoveryStability::is_ip_in_backoff(std::string_view ip, const time::Clock& clock) {
  const auto now = clock.now_steady();
  auto table = ip_backoff_until_.lock();
  if (table.was_poisoned()) return false;
  const auto found = table->find(ip);
  return found != table->end() && now < found->second;
}

void DiscoveryStability::record_probe_failure(std::string_view renderer_id, std::string_view error_text) {
  const std::string_view kind = classify_probe_failure(error_text);
  auto table = lock_stability();
  record_for(*table, renderer_id).last_failure_kind = std::string(kind);
}

void DiscoveryStability::clear_probe_success(std::string_view renderer_id) {
  auto table = lock_stability();
  DeviceStability& record = record_for(*table, renderer_id);
  if (record.unstable) {
    const std::uint32_t level_before = record.backoff_level;
    if (record.backoff_level > 0) --record.backoff_level;
    if (level_before <= 1) {
      record.unstable = false;
      record.backoff_until.reset();
      record.flap_cycles = 0;
      record.transitions.clear();
    }
  }
  record.last_failure_kind.clear();
}

std::string_view classify_probe_failure(std::string_view error_text) {
  const std::string text = ascii::lower(error_text);
  if (contains(text, "connection refused") || contains(text, "actively refused")) return "connection_refused";
  if (contains(text, "timed out") || contains(text, "timeout")) return "timeout";
  if (contains(text, "connection reset") || contains(text, "reset by peer") || contains(text, "broken pipe")) {
    return "connection_reset";
  }
  if (contains(text, "dns") || contains(text, "lookup")) return "dns_failure";
  if (contains(text, "empty location")) return "missing_location";
  if (contains(text, "http ")) return "http_error";
  return "network_error";
}

void DiscoveryStability::log_backoff_summary(std::string_view renderer_id, std::string_view display_name, std::string_view ip,
                         const time::Clock& clock) {
  std::optional<time::SteadyTime> backoff_until;
  {
    auto table = lock_stability();
    backoff_until = record_for(*table, renderer_id).backoff_until;
  }
  if (backoff_until) {
    auto addresses = ip_backoff_until_.lock();
    if (!addresses.was_poisoned()) (*addresses)[std::string(ip)] = *backoff_until;
  }

  const auto now = clock.now_steady();
  std::uint32_t flap_cycles = 0;
  std::string kind;
  std::int64_t remaining_secs = 0;
  {
    auto table = lock_stability();
    DeviceStability& record = record_for(*table, renderer_id);
    if (!record.unstable) return;
    if (record.last_summary_at &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *record.last_summary_at) <= kSummaryInterval) {
      return;
    }
    record.last_summary_at = now;
    flap_cycles = record.flap_cycles;
    kind = record.last_failure_kind.empty() ? "unknown" : record.last_failure_kind;
    if (record.backoff_until && now < *record.backoff_until) {
      remaining_secs = std::chrono::duration_cast<std::chrono::seconds>(*record.backoff_until - now).count();
    }
  }

  CORVANE_LOG_WARN(kTarget, "[DiscoveryStability] {} @ {} unstable — {} flap cycles in 10m, keepalive={} backoff={}s",
                   display_name, ip, flap_cycles, kind, remaining_secs);
  nlohmann::json data = {{"backoff_secs", remaining_secs}, {"device_key", renderer_id},
                         {"flap_cycles", flap_cycles},     {"hint", kDiscoveryHint},
                         {"ip", ip},                       {"keepalive_failure", kind}};
  diagnostic_log::log("warn", "discovery", fmt::format("Device unstable: {} @ {}", display_name, ip), data);
}

std::pair<bool, std::optional<std::string>> DiscoveryStability::snapshot_for_renderer(std::string_view renderer_id) {
  auto table = lock_stability();
  const DeviceStability& record = record_for(*table, renderer_id);
  if (!record.unstable) return {false, std::nullopt};
  if (record.last_failure_kind.empty()) return {true, std::nullopt};
  return {true, record.last_failure_kind};
}

std::string unseen_key(std::string_view ip, std::string_view renderer_id) {
  return fmt::format("{}@{}", ascii::trim(ip), ascii::trim(renderer_id));
}

void DiscoveryStability::mark_renderer_unseen(std::string_view key, const time::Clock& clock) {
  const auto now = clock.now_steady();
  auto table = unseen_since_.lock();
  if (table.was_poisoned()) return;
  if (table->find(key) == table->end()) table->emplace(std::string(key), now);
}

void DiscoveryStability::clear_renderer_unseen(std::string_view key) {
  auto table = unseen_since_.lock();
  if (table.was_poisoned()) return;
  if (const auto found = table->find(key); found != table->end()) table->erase(found);
}

bool DiscoveryStability::unseen_grace_elapsed(std::string_view key, const device_profile::DeviceProfile& profile,
                                              const time::Clock& clock) {
  if (!profile.has(device_profile::DeviceFlag::is_quentra)) return true;
  const auto now = clock.now_steady();
  auto table = unseen_since_.lock();
  if (table.was_poisoned()) return true;
  const auto found = table->find(key);
  if (found == table->end()) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - found->second) > kUnseenGrace - std::chrono::seconds(1);
}

}  // namespace corvane::discovery_stability
