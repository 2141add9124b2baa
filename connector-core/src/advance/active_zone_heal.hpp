#pragma once
// Keeps the user's active zone alive across a renderer that leaves the registry and comes
// back (often under another id): a tombstone of the vanished renderer, a heal loop and the
// registry's insertion hook look for the same device by its durable key and alias the old id
// to the new one, telling the web view "zone-reconnecting" and "zone-reconnected". The
// per-(renderer, command) back-off of bridge commands whose renderer was not found is kept with
// the transport side (transport/transport_failure_backoff.hpp), where the volume query clears it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/background_tasks.hpp"
#include "common/poison_mutex.hpp"
#include "model/renderer.hpp"
#include "registry/registry_listener.hpp"
#include "transport/transport_failure_backoff.hpp"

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
inline constexpr std::chrono::milliseconds kDefaultHealBaseDelay{500};

// Sends a web-view event; empty where no web view exists: no event.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// The tombstones of one program's renderers and the heal loops that look for them; the
// program's renderer registry reports to it. Each heal loop runs on a thread of its own that
// this object owns and joins when it goes; a loop keeps the state it searches alive until it ends.
class ActiveZoneHeal final : public registry::ZoneHealListener {
 public:
  explicit ActiveZoneHeal(EventEmitter emitter);
  ActiveZoneHeal(const ActiveZoneHeal&) = delete;
  ActiveZoneHeal& operator=(const ActiveZoneHeal&) = delete;

  // The first heal attempt waits `first`; later ones `first` × 2^min(attempts, 4). Tests shorten it.
  void set_heal_base_delay(std::chrono::milliseconds first);

  void record_tombstone(const SharedState& state, std::string_view stale_id, const renderer::Renderer& removed,
                        std::string_view reason) override;
  void on_lookup_miss(const SharedState& state, std::string_view missing_id) override;
  void on_renderer_available(const SharedState& state, std::string_view new_id,
                             const renderer::Renderer& renderer) override;
  std::optional<std::string> resolve_from_tombstone(const SharedState& state, std::string_view stale_id) override;
  void notify_renderer_remapped(std::string_view old_id, std::string_view new_id) override;

  // The stored tombstone of an id (tests, diagnostics).
  std::optional<ActiveTombstone> tombstone_for(std::string_view stale_id);

 private:
  using TombstoneMap = std::map<std::string, ActiveTombstone, std::less<>>;

  std::chrono::milliseconds base_delay() const;
  void emit_event(std::string_view event, const nlohmann::json& payload) const;
  void announce_reconnected(std::string_view stale_id, std::string_view new_id, std::string_view zone_name) const;
  void run_heal_loop(const std::stop_token& stop, SharedState state, const std::string& stale_id);

  const EventEmitter emitter_;
  std::atomic<std::chrono::milliseconds> base_delay_{kDefaultHealBaseDelay};
  PoisonMutex<TombstoneMap> tombstones_;
  // Last, so that the loops are joined before the tombstones they read go.
  runtime::BackgroundTasks heal_loops_;
};

void emit_selfheal(std::string_view outcome, std::string_view stale_id, const std::optional<std::string>& canonical_id,
                   std::uint32_t attempts, const std::optional<ActiveTombstone>& tombstone);

}  // namespace corvane::active_zone_heal
