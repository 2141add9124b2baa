#include "auth/auth_disk_adopt.hpp"

#include <system_error>

#include "auth/adopt_once.hpp"
#include "auth/auth_credentials.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/token_fp.hpp"
#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {

bool try_adopt_auth_json_from_disk(AuthProcessState& auth, const std::optional<std::string>& known) {
  const auto credentials = read_auth_json(auth);
  if (!credentials) return false;
  const std::string fp = token_fp(credentials->refresh_token);
  if (is_refresh_fp_dead(auth.dead_refresh, fp) || (known && *known == fp)) return false;
  auth_reauth_handoff::apply_service_auth_reload_from_disk(auth);
  return true;
}

std::optional<std::filesystem::file_time_type> auth_json_mtime() {
  std::error_code error;
  const auto at = std::filesystem::last_write_time(auth_json_path(), error);
  if (error) return std::nullopt;
  return at;
}

bool auth_json_mtime_newer_than(std::optional<std::filesystem::file_time_type> noted) {
  const auto now = auth_json_mtime();
  if (!now) return false;
  return !noted || *now > *noted;
}

std::optional<std::uint64_t> access_token_seconds_remaining(std::string_view token, const time::Clock& clock) {
  const auto exp = auth_session_adopt::adopt_once::access_jwt_exp(token);
  if (!exp) return std::nullopt;
  const std::uint64_t now = auth_refresh_owner::unix_seconds_now(clock);
  if (*exp < now) return std::nullopt;
  return *exp - now;
}

bool allow_validate_token_401_refresh(AuthProcessState& auth, std::string_view fp) {
  if (const auto credentials = read_auth_json(auth)) {
    const std::string_view token = ascii::trim(credentials->refresh_token);
    if (!token.empty() && auth_token_shape::is_valid_refresh_token(token) && !is_refresh_fp_dead(auth.dead_refresh, token_fp(token))) return true;
  }
  CORVANE_LOG_WARN("corvane_connector_core::auth",
                   "[Auth:lifecycle] 401 refresh skipped \u2014 fp={} is dead, using current family only", fp);
  return false;
}

void apply_pending_adopted_access(auth_session_adopt::AccessAdoption& adoption, LiveTokenStore& store) {
  if (auto parked = auth_session_adopt::take_pending_adopted_access(adoption)) store.store(*parked);
}

namespace {

bool executable_recently_replaced(const time::Clock& clock) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(app_support_dir() / "corvane-service", error);
  if (error) return false;
  const auto written_system = std::chrono::file_clock::to_sys(written);
  const auto age = std::chrono::floor<std::chrono::seconds>(clock.now_system() - written_system);
  return age >= std::chrono::seconds(0) && age <= kRecentUpdateWindow;
}

bool update_marker_recent(const time::Clock& clock) {
  const auto text = fs::read_file(app_support_dir() / "auth.recent_update_at", 64);
  if (!text) return false;
  const auto at = auth_refresh_owner::parse_heartbeat_seconds(*text);
  if (!at) return false;
  const std::int64_t now_signed = time::unix_seconds(clock.now_system());
  if (now_signed < 0) return true;
  const auto now = static_cast<std::uint64_t>(now_signed);
  const std::uint64_t age = now > *at ? now - *at : 0;
  return age <= static_cast<std::uint64_t>(kRecentUpdateWindow.count());
}

}  // namespace

bool recent_install_or_update(const time::Clock& clock) {
  return executable_recently_replaced(clock) || update_marker_recent(clock);
}

std::chrono::seconds token_refresh_startup_holdoff(const time::Clock& clock) {
  return recent_install_or_update(clock) ? std::chrono::seconds(45) : std::chrono::seconds(2);
}

std::string_view startup_holdoff_log_label(const time::Clock& clock) {
  return recent_install_or_update(clock) ? "update-window race holdoff" : "normal restart delay";
}

}  // namespace corvane::auth
