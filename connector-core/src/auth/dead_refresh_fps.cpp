#include "auth/dead_refresh_fps.hpp"

#include <string>

#include "auth/auth_health_publish.hpp"
#include "auth/refused_fps.hpp"
#include "auth/revoked_family.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kDeadFpsTarget = "corvane_connector_core::auth";

// Whether it was new.
bool add_to_program_set(DeadRefreshFps& dead, std::string_view fp) { return dead.set.lock()->emplace(fp).second; }

}  // namespace

bool is_refresh_fp_dead(DeadRefreshFps& dead, std::string_view fp) {
  if (dead.set.lock()->contains(fp)) return true;
  if (load_persisted_refused_fps().contains(fp)) {
    add_to_program_set(dead, fp);
    return true;
  }
  const auto tombstone = read_revoked_tombstone_fp();
  return tombstone && *tombstone == fp;
}

void mark_refresh_fp_dead(DeadRefreshFps& dead, AuthHealthPublisher& health, std::string_view fp) {
  const bool was_new = add_to_program_set(dead, fp);
  persist_refused_fp(fp);
  if (!was_new) return;
  CORVANE_LOG_WARN(kDeadFpsTarget, "[Auth:lifecycle] marked refresh fp={} dead (already_used — will not replay)", fp);
  publish_auth_health_if_changed(health, auth_health::observe_burn(health.health, false));
}

FingerprintSet dead_refresh_fps_snapshot(DeadRefreshFps& dead) { return *dead.set.lock(); }

void clear_dead_refresh_fps(DeadRefreshFps& dead) { dead.set.lock()->clear(); }

}  // namespace corvane::auth
