#include "auth/auth_reauth_handoff.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_json_repair.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_seed_complete.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refused_fps.hpp"
#include "auth/revoked_family.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/session_dead.hpp"
#include "auth/sign_in_process.hpp"
#include "auth/token_fp.hpp"
#include "common/runtime.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kHandoffTarget = "corvane_connector_core::auth::auth_reauth_handoff";

// The fingerprint the reload compares against: a dead one, else the revoked family's, else the
// one this process knew before this reload read the file.
std::optional<std::string> previous_family_fp(const FingerprintSet& dead, std::optional<std::string> known_before) {
  if (!dead.empty()) return *dead.begin();
  if (auto tombstone = read_revoked_tombstone_fp()) return tombstone;
  return known_before;
}

void log_fp_beacon(std::string_view level, std::string_view message, nlohmann::json data) {
  diagnostic_log::log(level, "auth", message, data);
}

void block_restore_after_sign_out() {
  CORVANE_LOG_WARN(kHandoffTarget,
                   "[Auth:lifecycle] service auth reload blocked \u2014 user cleared credentials (no authJsonRestore)");
  std::error_code error;
  if (!std::filesystem::exists(app_support_dir() / "auth.json", error)) return;
  if (auto moved = quarantine_auth_json_file("authJsonRestore"); !moved) {
    CORVANE_LOG_WARN(kHandoffTarget, "[Auth:lifecycle] authJsonRestore quarantine failed: {}", moved.error().message);
  }
}

void clear_dead_markers(AuthProcessState& auth) {
  revive_session(auth.session_dead);
  clear_dead_refresh_fps(auth.dead_refresh);
  clear_persisted_refused_markers();
}

void send_auth_reload(const ipc::ServiceClient& client, std::chrono::milliseconds reply_limit) {
  auto reply = client.query("auth_reload", reply_limit);
  if (!reply) CORVANE_LOG_WARN(kHandoffTarget, "[Auth:lifecycle] auth_reload IPC failed: {}", reply.error().message);
}

}  // namespace

void auth_reauth_handoff::apply_service_auth_reload_from_disk(AuthProcessState& auth) {
  if (credentials_cleared_marker_active()) return block_restore_after_sign_out();
  // Reading the file remembers its token: what this process knew must be taken first, or a new
  // family would always look unchanged.
  auto known_before = service_memory_refresh_fp(auth.service_memory_fp);
  const auto disk_fp = current_disk_refresh_fp(auth);
  if (!disk_fp) {
    CORVANE_LOG_DEBUG(kHandoffTarget, "[Auth:lifecycle] service auth reload skipped \u2014 no readable auth.json fp");
    return;
  }
  if (is_refresh_fp_dead(auth.dead_refresh, *disk_fp)) {
    CORVANE_LOG_WARN(kHandoffTarget, "[Auth:lifecycle] service auth reload blocked \u2014 fp={} dead this boot (no replay)",
                     *disk_fp);
    log_fp_beacon("warn", "auth_fingerprint_repeat_refused",
                  {{"event", "auth_fingerprint_repeat_refused"},
                   {"fp", *disk_fp},
                   {"path", "apply_service_auth_reload_from_disk"}});
    return;
  }
  const FingerprintSet dead = dead_refresh_fps_snapshot(auth.dead_refresh);
  const bool was_dead = session_marked_dead(auth.session_dead);
  const bool reauth_required = auth_health::is_reauth_required(auth.health.health);
  const std::string old_fp = fp_or_none(previous_family_fp(dead, std::move(known_before)));
  const bool changed = old_fp != *disk_fp;

  clear_dead_markers(auth);
  signal_service_immediate_refresh(auth.service_wake);
  auth_session_adopt::adopt_access_token_after_family_reload(auth.adoption);
  record_auth_recovery_success(auth.health);

  if (changed) {
    if (was_dead || !dead.empty() || reauth_required) {
      CORVANE_LOG_INFO(kHandoffTarget, "[Auth:lifecycle] auth_seed_admitted_new_family old_fp={} new_fp={}", old_fp,
                       *disk_fp);
      log_fp_beacon("info", "auth_seed_admitted_new_family",
                    {{"event", "auth_seed_admitted_new_family"}, {"new_fp", *disk_fp}, {"old_fp", old_fp}});
    }
    CORVANE_LOG_INFO(kHandoffTarget, "[Auth:lifecycle] auth_json_reloaded_from_disk old_fp={} new_fp={}", old_fp,
                     *disk_fp);
    log_fp_beacon("info", "auth_json_reloaded_from_disk",
                  {{"event", "auth_json_reloaded_from_disk"}, {"new_fp", *disk_fp}, {"old_fp", old_fp}});
  }
  CORVANE_LOG_INFO(kHandoffTarget, "[Auth:lifecycle] service auth reload from disk old_fp={} new_fp={}", old_fp, *disk_fp);
  if (changed) {
    log_fp_beacon("info", "auth_service_healed",
                  {{"new_fp", *disk_fp}, {"old_fp", old_fp}, {"trigger", "service_auth_reload"}});
  }
}

void note_gui_auth_persisted(AuthProcessState& auth, std::string_view new_fp,
                             const std::optional<std::string>& previous_fp) {
  if (previous_fp && *previous_fp == new_fp) {
    CORVANE_LOG_DEBUG(kHandoffTarget, "[Auth:lifecycle] auth.json persist no-op fp={} \u2014 dead markers unchanged", new_fp);
    return;
  }
  if (is_refresh_fp_dead(auth.dead_refresh, new_fp)) {
    CORVANE_LOG_WARN(kHandoffTarget, "[Auth:lifecycle] auth.json persisted dead fp={} \u2014 dead markers unchanged", new_fp);
    return;
  }
  clear_dead_markers(auth);
  forget_auth_seed_denied_fps(auth.seed_denied);
  CORVANE_LOG_INFO(kHandoffTarget, "[Auth:lifecycle] auth.json fp changed to {} \u2014 cleared dead refresh markers", new_fp);
  record_auth_recovery_success(auth.health);
}

void maybe_heal_service_after_gui_persist(AuthProcessState& auth, const std::optional<std::string>& previous_fp,
                                          std::string_view new_fp) {
  if (is_service_process()) return;
  if (previous_fp && *previous_fp == new_fp) return;
  if (!service_token_owner_active(auth.service_handoff)) return;
  const std::string old_fp = fp_or_none(previous_fp);
  CORVANE_LOG_INFO(kHandoffTarget, "[Auth:lifecycle] auth_service_healed old_fp={} new_fp={} \u2014 signaling service reload",
                   old_fp, new_fp);
  log_fp_beacon("info", "auth_service_healed",
                {{"heal_path", "write_auth_json"}, {"new_fp", new_fp}, {"old_fp", old_fp}});
  schedule_service_auth_reload(auth);
}

void schedule_service_auth_reload(AuthProcessState& auth) {
  const std::shared_ptr<runtime::Runtime> runtime = auth.reload_runtime.lock();
  if (!runtime || runtime->is_shut_down()) {
    CORVANE_LOG_WARN(kHandoffTarget, "[Auth:lifecycle] auth_reload IPC failed: no async runtime to send it from");
    return;
  }
  runtime->post_blocking([client = auth.service_client, limit = auth.service_reply_limits.auth_reload] {
    send_auth_reload(*client, limit);
  }, "auth-reload");
}

nlohmann::json write_auth_json_scalar_handoff_ack() {
  CORVANE_LOG_INFO(kHandoffTarget, "[write_auth_json] source=handoff reason=daemon_owns_auth \u2014 use seed_credentials");
  return {{"ack", true}, {"handoff", "seed_credentials"}, {"written", false}};
}

}  // namespace corvane::auth
