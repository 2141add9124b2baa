#include "auth/revoked_family.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refused_fps.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/session_dead.hpp"
#include "auth/unanswered_grant.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kRevokedTarget = "corvane_connector_core::auth";
constexpr std::uintmax_t kTombstoneMaxBytes = 64 * 1024;

long long unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

std::filesystem::path revoked_tombstone_path() { return app_support_dir() / "auth.json.revoked"; }

std::optional<std::string> read_revoked_tombstone_fp() {
  auto text = fs::read_file(revoked_tombstone_path(), kTombstoneMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text, kTombstoneMaxBytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto fp = parsed->find("fp");
  if (fp == parsed->end() || !fp->is_string() || fp->get_ref<const std::string&>().empty()) return std::nullopt;
  return fp->get<std::string>();
}

std::string revoked_tombstone_text(std::string_view fp, long long invalidated_at_unix) {
  nlohmann::ordered_json tombstone;
  tombstone["fp"] = std::string(fp);
  tombstone["invalidated_at"] = invalidated_at_unix;
  tombstone["reason"] = "auth_family_revoked";
  return tombstone.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void invalidate_auth_json_for_revoked_family(std::string_view fp) {
  persist_refused_fp(fp);
  if (fs::create_private_dirs(app_support_dir())) {
    (void)fs::write_file_atomic(revoked_tombstone_path(), revoked_tombstone_text(fp, unix_seconds_now()),
                                fs::FileMode::Private);
  }
  std::error_code ignored;
  std::filesystem::remove(auth_json_path(), ignored);
  tunnel::clear_auth_token_file();
  CORVANE_LOG_ERROR(kRevokedTarget, "[Auth:lifecycle] auth_json_invalidated fp={} reason=auth_family_revoked", fp);
  diagnostic_log::log("error", "auth", "auth_json_invalidated",
                      nlohmann::json{{"event", "auth_json_invalidated"}, {"fp", fp}, {"reason", "auth_family_revoked"}});
}

void refuse_identical_refresh_fingerprint(AuthProcessState& auth, std::string_view fp) {
  mark_refresh_fp_dead(auth.dead_refresh, auth.health, fp);
  persist_refused_fp(fp);
  invalidate_auth_json_for_revoked_family(fp);
  mark_session_expired(auth.session_dead, auth.health, "auth_family_revoked");
  CORVANE_LOG_ERROR(kRevokedTarget, "[Auth:lifecycle] auth_fingerprint_repeat_refused fp={} — will not retry", fp);
  diagnostic_log::log("error", "auth", "auth_fingerprint_repeat_refused",
                      nlohmann::json{{"event", "auth_fingerprint_repeat_refused"}, {"fp", fp}});
}

void end_interrupted_sign_in(AuthProcessState& auth, std::string_view fp) {
  mark_refresh_fp_dead(auth.dead_refresh, auth.health, fp);
  std::error_code ignored;
  std::filesystem::remove(auth_json_path(), ignored);
  tunnel::clear_auth_token_file();
  clear_unanswered_grant();
  CORVANE_LOG_ERROR(kRevokedTarget,
                    "[Auth:lifecycle] sign-in interrupted fp={} — the grant's answer was lost, sign in again", fp);
  diagnostic_log::log("error", "auth", "auth_sign_in_interrupted",
                      nlohmann::json{{"event", "auth_sign_in_interrupted"}, {"fp", fp}});
  mark_session_interrupted(auth.session_dead, auth.health);
}

}  // namespace corvane::auth
