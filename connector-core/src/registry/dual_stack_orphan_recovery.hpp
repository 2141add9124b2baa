#pragma once
// Recovery of the lost UPnP face of a device that also answers as a Roon Ready endpoint at the
// same address: the address is marked pending, probed once by unicast, and cleared when a
// playable UPnP face is back there.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/time.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::dual_stack_orphan_recovery {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct PendingRecovery {
  std::string stale_upnp_id;
  std::string reason;
  std::chrono::steady_clock::time_point scheduled_at;
  std::chrono::steady_clock::time_point last_attempt_at;
};

// What the recovery remembers for the life of a state: the addresses seen answering with both
// faces, and the addresses whose UPnP face is being rediscovered. Each table guards itself.
struct OrphanRecoveryRecords {
  PoisonMutex<std::set<std::string, std::less<>>> known_dual_stack_ips;
  PoisonMutex<std::map<std::string, PendingRecovery, std::less<>>> pending;
  // The clock the attempt spacing is measured on; nullptr: the machine's clock.
  std::atomic<const time::Clock*> clock{nullptr};
};
// The records `state` keeps.
OrphanRecoveryRecords& records_of(app_state_lock::AppStateLock& state);

void note_dual_stack_at_ip(OrphanRecoveryRecords& records, std::string_view ip);
void record_dual_stack_from_renderers(OrphanRecoveryRecords& records, const std::vector<renderer::Renderer>& renderers);
bool raat_face_at_ip(app_state_lock::AppStateLock& state, std::string_view ip);
void on_upnp_renderer_removed(const SharedState& state, const renderer::Renderer& removed, std::string_view reason);
void on_registry_orphan_lookup_miss(const SharedState& state, std::string_view missed_id, std::string_view reason);
void schedule_upnp_rediscovery(const SharedState& state, std::string_view ip, std::string_view stale_upnp_id,
                               std::string_view reason);
bool is_upnp_rediscovery_pending(OrphanRecoveryRecords& records, std::string_view ip);
void clear_pending_if_playable_upnp_at_ip(app_state_lock::AppStateLock& state, std::string_view ip);
void emit_orphan_recovery_beacon(std::string_view outcome, std::string_view ip,
                                 std::optional<std::string_view> stale_upnp_id,
                                 std::optional<std::string_view> detail);

// The bookkeeping of one finished rescue probe (the rediscovery task's second half).
void finish_rediscovery(app_state_lock::AppStateLock& state, const std::string& ip, bool found);

// The pending entry of `ip`, for tests.
std::optional<PendingRecovery> pending_for(OrphanRecoveryRecords& records, std::string_view ip);

}  // namespace corvane::dual_stack_orphan_recovery
