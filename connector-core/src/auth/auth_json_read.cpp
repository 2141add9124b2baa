#include "auth/auth_json_read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_repair.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/sign_in_process.hpp"
#include "auth/token_fp.hpp"
#include "common/fs.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kReadTarget = "corvane_connector_core::auth";

long long modification_unix_seconds(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtime < 0) return 0;
  return static_cast<long long>(info.st_mtime);
}

// In the service only: a file that reappeared after the user signed out, holding the token
// the service last knew (or any, when it knew none), is not a new sign-in.
Status refuse_file_restored_after_wipe(AuthProcessState& auth, std::string_view fp) {
  if (!is_service_process() || !credentials_cleared_marker_active()) return {};
  const auto remembered = service_memory_refresh_fp(auth.service_memory_fp);
  if (remembered && *remembered != fp) return {};
  if (auto moved = quarantine_auth_json_file("authJsonRestore"); !moved) return moved;
  return fail("auth.json quarantined after user wipe — sign in again to restore remote access");
}

}  // namespace

Result<AuthCredentials> read_auth_json(AuthProcessState& auth) {
  (void)repair_torn_auth_json_on_disk();
  const std::filesystem::path path = auth_json_path();
  const long long mtime_unix = modification_unix_seconds(path);
  auto text = fs::read_file(path, kAuthJsonMaxBytes);
  if (!text) return fail("read auth.json: " + text.error().message);
  auto credentials = parse_auth_credentials(*text);
  if (!credentials) return fail("parse auth.json: " + credentials.error().message);
  const std::string& token = credentials->refresh_token;
  const std::string fp = token_fp(token);
  CORVANE_LOG_INFO(kReadTarget, "[Auth:lifecycle] read auth.json fp={} mtime_unix={} user_id={}", fp, mtime_unix,
                   credentials->user_id);
  if (auth_token_shape::is_torn_refresh_token(token)) {
    CORVANE_LOG_ERROR(kReadTarget, "[Auth:lifecycle] torn refresh token in auth.json (len={}) — re-login required",
                      token.size());
    return fail(fmt::format("torn refresh token (len={}), daemon cannot authenticate", token.size()));
  }
  if (icu::trim_white_space(credentials->user_id).empty() || !auth_token_shape::is_valid_refresh_token(token)) {
    CORVANE_LOG_ERROR(kReadTarget, "[Auth:lifecycle] invalid refresh token in auth.json (len={}) — re-login required",
                      token.size());
    return fail(fmt::format("invalid refresh token (len={}), daemon cannot authenticate", token.size()));
  }
  if (auto allowed = refuse_file_restored_after_wipe(auth, fp); !allowed) return std::move(allowed).error();
  remember_service_memory_refresh_fp(auth.service_memory_fp, fp);
  return credentials;
}

std::optional<std::string> current_disk_refresh_fp(AuthProcessState& auth) {
  auto credentials = read_auth_json(auth);
  if (!credentials) return std::nullopt;
  return token_fp(credentials->refresh_token);
}

std::string auth_refusal_error(AuthHealthPublisher& health) {
  return auth_health::is_reauth_required(health.health) ? "auth_reauth_required" : "session_expired";
}

}  // namespace corvane::auth
