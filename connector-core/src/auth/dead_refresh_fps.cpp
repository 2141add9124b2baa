#include "auth/dead_refresh_fps.hpp"

#include <string>

#include "auth/auth_health_publish.hpp"
#include "auth/refused_fps.hpp"
#include "auth/revoked_family.hpp"
#include "common/poison_mutex.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kDeadFpsTarget = "corvane_connector_core::auth";

// Held only to look up or insert, never across a file read or write. A poisoned lock is taken
// over: the set only ever gains or loses whole entries.
PoisonMutex<FingerprintSet>& dead_refresh_fp_set() {
  static PoisonMutex<FingerprintSet> set;
  return set;
}

bool in_process_set_holds(std::string_view fp) { return dead_refresh_fp_set().lock()->contains(fp); }

// Whether it was new.
bool add_to_process_set(std::string_view fp) { return dead_refresh_fp_set().lock()->emplace(fp).second; }

}  // namespace

bool is_refresh_fp_dead(std::string_view fp) {
  if (in_process_set_holds(fp)) return true;
  if (load_persisted_refused_fps().contains(fp)) {
    add_to_process_set(fp);
    return true;
  }
  const auto tombstone = read_revoked_tombstone_fp();
  return tombstone && *tombstone == fp;
}

void mark_refresh_fp_dead(std::string_view fp) {
  const bool was_new = add_to_process_set(fp);
  persist_refused_fp(fp);
  if (!was_new) return;
  CORVANE_LOG_WARN(kDeadFpsTarget, "[Auth:lifecycle] marked refresh fp={} dead (already_used — will not replay)", fp);
  publish_auth_health_if_changed(auth_health::observe_burn(false));
}

FingerprintSet dead_refresh_fps_snapshot() { return *dead_refresh_fp_set().lock(); }

void clear_dead_refresh_fps() { dead_refresh_fp_set().lock()->clear(); }

}  // namespace corvane::auth
