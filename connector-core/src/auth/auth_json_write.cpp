#include "auth/auth_json_write.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_expiry.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_json_repair.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_seed_complete.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "auth/session_dead.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/sign_in_process.hpp"
#include "auth/token_fp.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kWriteTarget = "corvane_connector_core::auth";
constexpr std::string_view kRotationTarget = "corvane_connector_core::auth::auth_json_write";

bool is_plausible_record(const AuthCredentials& credentials) {
  const std::string& token = credentials.refresh_token;
  return !icu::trim_white_space(credentials.user_id).empty() && !auth_token_shape::is_torn_refresh_token(token) &&
         auth_token_shape::is_valid_refresh_token(token);
}

// A write from outside the service while the service owns a dead session or token family: the
// user's new sign-in heals it.
bool is_heal_write(AuthProcessState& auth, const std::optional<std::string>& previous_fp) {
  if (is_service_process() || !service_token_owner_active(auth.service_handoff)) return false;
  return session_marked_dead(auth.session_dead) || (previous_fp && is_refresh_fp_dead(auth.dead_refresh, *previous_fp));
}

// The text to write, parsed back and held to what readers accept.
Result<std::string> checked_auth_json_text(const AuthCredentials& credentials) {
  auto text = serialize_auth_credentials(credentials);
  if (!text) return fail("auth.json writer roundtrip: " + text.error().message);
  auto parsed = json::parse_strict(*text, kAuthJsonMaxBytes);
  if (!parsed) return fail("auth.json writer roundtrip: " + parsed.error().message);
  if (const auto expiry = auth_expiry::auth_json_expires_at_field(*parsed)) {
    if (const auto reason = auth_expiry::classify_auth_expires_at(*expiry)) {
      return fail("auth.json writer refused unparseable expires_at: " + *reason);
    }
    if (!expiry->is_string()) return fail("auth.json writer must emit RFC3339 expires_at, never a raw integer");
  }
  return text;
}

void record_heal(const std::optional<std::string>& previous_fp, const std::string& new_fp) {
  const std::string old_fp = fp_or_none(previous_fp);
  CORVANE_LOG_INFO(kWriteTarget, "[Auth:lifecycle] auth_family_revoked heal — GUI re-seeded auth.json old_fp={} new_fp={}",
                   old_fp, new_fp);
  diagnostic_log::log("info", "auth", "auth_family_revoked_heal",
                      nlohmann::json{{"heal_path", "write_auth_json"}, {"new_fp", new_fp}, {"old_fp", old_fp}});
}

}  // namespace

std::string io_err_os(std::string_view context, const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{}: {} os_error={}", context, error.message(), error.value());
  }
  return fmt::format("{}: {}", context, error.message());
}

std::string io_err_os(std::string_view context, const Error& error) { return fmt::format("{}: {}", context, error.message); }

Status write_auth_json_inner(AuthProcessState& auth, const AuthCredentials& credentials, bool from_seed) {
  const std::string_view source = from_seed ? "seed_credentials" : "daemon_rotation";
  const std::size_t token_len = credentials.refresh_token.size();
  if (!is_plausible_record(credentials)) {
    CORVANE_LOG_ERROR(kWriteTarget, "[Auth] REFUSING to write auth.json — invalid refresh token (len={})", token_len);
    return fail(fmt::format("invalid refresh token (len={}), refusing to write auth.json", token_len));
  }
  const std::optional<std::string> previous_fp = current_disk_refresh_fp(auth);
  const bool heal = is_heal_write(auth, previous_fp);
  if (credentials_cleared_marker_active() && !from_seed) {
    if (auto moved = quarantine_auth_json_file("authJsonRestore"); !moved) return moved;
    CORVANE_LOG_WARN(kWriteTarget, "[Auth:lifecycle] authJsonRestore blocked — refusing to re-seed auth.json source={}",
                     source);
    return fail("auth.json restore blocked after user wipe — sign in again to restore remote access");
  }
  const std::string new_fp = token_fp(credentials.refresh_token);
  if (is_refresh_fp_dead(auth.dead_refresh, new_fp)) {
    CORVANE_LOG_WARN(kWriteTarget,
                     "[Auth:lifecycle] refusing auth.json write of refused fp={} — sign in again to restore remote access",
                     new_fp);
    emit_auth_seed_denied_once(auth.seed_denied, new_fp, from_seed);
    return fail(fmt::format("refresh fp={} is dead this boot — sign in again to restore remote access", new_fp));
  }
  if (auto created = fs::create_private_dirs(app_support_dir()); !created) return fail(io_err_os("create dir", created.error()));
  auto text = checked_auth_json_text(credentials);
  if (!text) return std::move(text).error();
  // A unique temporary file, synced before the rename: two writers or a power cut never leave
  // a torn sign-in.
  if (auto written = fs::write_file_atomic(auth_json_path(), *text, fs::FileMode::Private); !written) {
    return fail(io_err_os("write auth.json", written.error()));
  }
  CORVANE_LOG_INFO(kWriteTarget, "[Auth:lifecycle] wrote auth.json source={} fp={} user_id={}", source, new_fp,
                   credentials.user_id);
  note_gui_auth_persisted(auth, new_fp, previous_fp);
  maybe_heal_service_after_gui_persist(auth, previous_fp, new_fp);
  if (from_seed) {
    clear_user_credentials_cleared_marker();
    // A queued refresh must not hand the new sign-in the old family's token or refusal.
    forget_last_refresh_outcome(auth.refresh_outcome);
    // A session declared expired ends with a new sign-in: its token may be granted again.
    revive_session(auth.session_dead);
  }
  remember_service_memory_refresh_fp(auth.service_memory_fp, new_fp);
  if (heal && (!previous_fp || *previous_fp != new_fp)) record_heal(previous_fp, new_fp);
  // Only the desktop application runs a relay bridge.
  if (!is_service_process()) zelto_bridge_wake::signal(auth.bridge_wake, source);
  return {};
}

Status persist_refresh_rotation(AuthProcessState& auth, const AuthCredentials& current,
                                std::string_view new_refresh_token) {
  if (new_refresh_token == current.refresh_token) return {};
  AuthCredentials rotated = current;
  rotated.refresh_token = std::string(new_refresh_token);
  // The rotated token exists nowhere else until this write lands: nothing goes before it.
  auto written = write_auth_json_inner(auth, rotated, false);
  CORVANE_LOG_INFO(kRotationTarget, "[Auth:lifecycle] write_auth_json source=daemon_rotation lock_wait_ms=0 independent=true");
  if (!written) {
    auth.refresh_slot.abort_on_writeback_failed("persist_refresh_rotation", token_fp(new_refresh_token),
                                                written.error().message);
  }
  return written;
}

void auth_json_heartbeat_rider(AuthProcessState& auth, const AuthCredentials& persisted) {
  if (auth_token_shape::is_torn_refresh_token(persisted.refresh_token)) return;
  if (is_service_process()) {
    auth_reauth_handoff::apply_service_auth_reload_from_disk(auth);
  } else if (service_token_owner_active(auth.service_handoff)) {
    schedule_service_auth_reload(auth);
  }
}

}  // namespace corvane::auth
