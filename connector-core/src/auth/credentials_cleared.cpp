#include "auth/credentials_cleared.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/session_dead.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/token_fp.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kSignOutTarget = "corvane_connector_core::auth";

void write_credentials_cleared_marker(const std::optional<std::string>& wiped_fp) {
  if (!fs::create_private_dirs(app_support_dir())) return;
  const std::int64_t now = time::unix_seconds(time::system_clock().now_system());
  nlohmann::json marker{{"cleared_at", now > 0 ? static_cast<std::uint64_t>(now) : 0},
                        {"wiped_fp", wiped_fp ? nlohmann::json(*wiped_fp) : nlohmann::json(nullptr)}};
  (void)fs::write_file_atomic(credentials_cleared_marker_path(), marker.dump(), fs::FileMode::Shared);
}

// A plain unlink: a directory in its place is not a sign-in we may take away silently.
Status remove_auth_json_file() {
  if (::unlink(auth_json_path().c_str()) == 0 || errno == ENOENT) return {};
  return fail("remove auth.json: " + std::error_code(errno, std::system_category()).message());
}

}  // namespace

std::filesystem::path credentials_cleared_marker_path() { return app_support_dir() / "auth.credentials_cleared"; }

Status clear_credentials_from_disk(AuthProcessState& auth, std::string_view caller) {
  // A refresh holds this lock from its read of "auth.json" to its write-back: taken here, no
  // rotation of the wiped token can land after the removal.
  auto lock = acquire_refresh_file_lock_blocking();
  if (!lock) return std::move(lock).error();
  std::optional<std::string> wiped_fp;
  if (auto stored = read_auth_json(auth)) wiped_fp = token_fp(stored->refresh_token);
  write_credentials_cleared_marker(wiped_fp);
  if (wiped_fp) remember_service_memory_refresh_fp(auth.service_memory_fp, *wiped_fp);
  if (auto removed = remove_auth_json_file(); !removed) return removed;
  tunnel::clear_auth_token_file();
  clear_dead_refresh_fps(auth.dead_refresh);
  // A remembered refresh outcome belongs to the wiped sign-in: the next one must not reuse it.
  forget_last_refresh_outcome(auth.refresh_outcome);
  mark_session_expired(auth.session_dead, auth.health, "clear_credentials");
  CORVANE_LOG_WARN(kSignOutTarget, "[Auth:lifecycle] clear_credentials caller={} — removed auth.json and auth_token",
                   caller);
  diagnostic_log::log("warn", "auth", "clear_credentials — disk credentials removed", nlohmann::json{{"caller", caller}});
  return {};
}

bool credentials_cleared_marker_active() {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(credentials_cleared_marker_path(), error);
  return !error && std::filesystem::exists(status);
}

void clear_user_credentials_cleared_marker() {
  std::error_code ignored;
  std::filesystem::remove(credentials_cleared_marker_path(), ignored);
}

bool save_token_copy_unless_signed_out(std::string_view token) {
  auto lock = acquire_refresh_file_lock_blocking();
  if (!lock) {
    CORVANE_LOG_WARN(kSignOutTarget, "[Tunnel] auth_token not saved: {}", lock.error().message);
    return false;
  }
  if (credentials_cleared_marker_active()) {
    CORVANE_LOG_INFO(kSignOutTarget, "[Tunnel] auth_token not saved — signed out");
    return false;
  }
  tunnel::save_auth_token(token);
  return true;
}

}  // namespace corvane::auth
