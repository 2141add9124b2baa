#include "auth_disk_watch.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_disk_adopt.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/token_fp.hpp"
#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"

namespace corvane::service_auth {
namespace {

constexpr std::string_view kWatchTarget = "corvane_connector_core::auth";

bool this_process_holds_service_lock() {
  const auto pid = daemon::read_lockfile_pid();
  return pid && *pid == static_cast<std::uint32_t>(::getpid());
}

std::optional<std::filesystem::file_time_type> marker_written_at() {
  std::error_code error;
  const auto at = std::filesystem::last_write_time(auth::credentials_cleared_marker_path(), error);
  if (error) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::string> disk_holds_valid_refresh_fp(auth::AuthProcessState& auth_process) {
  const auto credentials = auth::read_auth_json(auth_process);
  if (!credentials) return std::nullopt;
  const std::string& token = credentials->refresh_token;
  if (ascii::trim(credentials->user_id).empty()) return std::nullopt;
  if (token == "refresh_token" || token == "refreshToken") return std::nullopt;
  if (auth::auth_token_shape::token_matches_machine_id_prefix(token)) return std::nullopt;
  if (!auth::auth_token_shape::is_valid_refresh_token(token)) return std::nullopt;
  std::string fp = auth::token_fp(token);
  if (auth::is_refresh_fp_dead(auth_process.dead_refresh, fp)) return std::nullopt;
  return fp;
}

void emit_auth_service_unauthenticated_with_valid_disk(std::string_view fp, std::uint64_t seconds) {
  CORVANE_LOG_ERROR(kWatchTarget, "[Auth:lifecycle] service unauthenticated {}s with valid auth.json fp={} \u2014 forcing disk adoption",
                    seconds, fp);
  diagnostic_log::log("error", "auth", "auth_service_unauthenticated_with_valid_disk",
                      {{"event", "auth_service_unauthenticated_with_valid_disk"}, {"fp", fp}, {"unauth_secs", seconds}});
}

AuthDiskWatch::AuthDiskWatch(std::shared_ptr<auth::AuthProcessState> auth_process, auth::LiveTokenHandle store,
                             auth::auth_session_adopt::TokenNotifySender notify)
    : auth_process_(std::move(auth_process)),
      store_(std::move(store)), notify_(std::move(notify)), last_seen_fp_(auth::current_disk_refresh_fp(*auth_process_)) {
  if (last_seen_fp_) last_adopted_at_ = auth::auth_json_mtime();
}

void AuthDiskWatch::note_adopted() {
  last_seen_fp_ = auth::current_disk_refresh_fp(*auth_process_);
  last_adopted_at_ = auth::auth_json_mtime();
  unauthenticated_since_.reset();
  reported_ = false;
}

// The application signed out while this service was not listening: the marker is newer than the
// sign-in this service last took up. The live token goes, and with it the tunnel's.
bool AuthDiskWatch::took_missed_sign_out() {
  const auto marker = marker_written_at();
  if (!marker || (last_adopted_at_ && *marker <= *last_adopted_at_)) return false;
  last_adopted_at_ = marker;
  if (!store_->snapshot()) return false;
  CORVANE_LOG_WARN(kWatchTarget, "[Auth:lifecycle] sign-out marker newer than last adoption \u2014 dropping live access token");
  store_->clear();
  if (notify_) notify_(std::nullopt);
  return true;
}

void AuthDiskWatch::tick() {
  if (!this_process_holds_service_lock()) return;
  if (took_missed_sign_out()) return;
  if (auth::try_adopt_auth_json_from_disk(*auth_process_, last_seen_fp_)) {
    note_adopted();
    auth::auth_refresh_owner::touch_service_refresh_heartbeat(auth_process_->service_heartbeat);
    return;
  }
  const auto fp = disk_holds_valid_refresh_fp(*auth_process_);
  if (!fp) {
    unauthenticated_since_.reset();
    reported_ = false;
    return;
  }
  last_seen_fp_ = fp;
  last_adopted_at_ = auth::auth_json_mtime();
  if (store_->has_live_access()) {
    unauthenticated_since_.reset();
    reported_ = false;
    return;
  }
  const auto now = store_->clock().now_steady();
  if (!unauthenticated_since_) unauthenticated_since_ = now;
  const auto without = std::chrono::floor<std::chrono::seconds>(now - *unauthenticated_since_);
  if (without >= kUnauthenticatedReportAfter && !reported_) {
    emit_auth_service_unauthenticated_with_valid_disk(*fp, static_cast<std::uint64_t>(without.count()));
    reported_ = true;
  }
  auth::auth_reauth_handoff::apply_service_auth_reload_from_disk(*auth_process_);
  auth::signal_service_immediate_refresh(auth_process_->service_wake);
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(auth_process_->service_heartbeat);
  if (auth::try_adopt_auth_json_from_disk(*auth_process_, last_seen_fp_)) {
    last_seen_fp_ = auth::current_disk_refresh_fp(*auth_process_);
    unauthenticated_since_.reset();
  }
}

std::jthread start_auth_disk_watch(std::shared_ptr<auth::AuthProcessState> auth_process, auth::LiveTokenHandle store,
                                   auth::auth_session_adopt::TokenNotifySender notify) {
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(auth_process->service_heartbeat);
  return std::jthread([auth_process = std::move(auth_process), store = std::move(store),
                       notify = std::move(notify)](std::stop_token stop) mutable {
    thread_name::set_current("auth-disk-watch");
    AuthDiskWatch watch(std::move(auth_process), std::move(store), std::move(notify));
    std::mutex mutex;
    std::condition_variable_any stopped;
    while (!stop.stop_requested()) {
      watch.tick();
      std::unique_lock lock(mutex);
      stopped.wait_for(lock, stop, kDiskWatchInterval, [] { return false; });
    }
  });
}

}  // namespace corvane::service_auth
