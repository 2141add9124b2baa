#pragma once
// Keeps the user's active zone alive across a renderer that leaves the registry and comes
// back (often under another id): a tombstone of the vanished renderer, a heal loop and the
// registry's insertion hook look for the same device by its durable key and alias the old id
// to the new one, telling the web view "zone-reconnecting" and "zone-reconnected". Also the
// per-(renderer, command) back-off of bridge commands whose renderer was not found.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::active_zone_heal {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using Clock = std::chrono::steady_clock;

struct ActiveTombstone {
  std::string stale_id;
  std::string durable_key;
  std::string zone_name;
  std::string removal_reason;
  Clock::time_point recorded_at;
  Clock::time_point next_attempt_at;
  std::uint32_t attempts = 0;
};

inline constexpr std::uint32_t kMaxHealAttempts = 8;

// Sends a web-view event once the application handle exists; unset: no event.
void set_event_emitter(std::function<void(std::string_view event, const nlohmann::json& payload)> emitter);
// The first heal attempt waits `first`; later ones `first` × 2^min(attempts, 4). Tests shorten it.
void set_heal_base_delay(std::chrono::milliseconds first);

void record_tombstone(const SharedState& state, std::string_view stale_id, const renderer::Renderer& removed,
                      std::string_view reason);
void on_lookup_miss(const SharedState& state, std::string_view missing_id);
void on_renderer_available(const SharedState& state, std::string_view new_id, const renderer::Renderer& renderer);
std::optional<std::string> resolve_from_tombstone(const SharedState& state, std::string_view stale_id);
void notify_renderer_remapped(std::string_view old_id, std::string_view new_id);
void emit_selfheal(std::string_view outcome, std::string_view stale_id, const std::optional<std::string>& canonical_id,
                   std::uint32_t attempts, const std::optional<ActiveTombstone>& tombstone);

// The stored tombstone of an id (tests, diagnostics).
std::optional<ActiveTombstone> tombstone_for(std::string_view stale_id);

std::optional<std::uint64_t> transport_failure_backoff_ms(std::string_view renderer_id, std::string_view command);
void note_transport_command_failure(std::string_view renderer_id, std::string_view command);
void clear_transport_failure_backoff(std::string_view renderer_id, std::string_view command);

}  // namespace corvane::active_zone_heal
