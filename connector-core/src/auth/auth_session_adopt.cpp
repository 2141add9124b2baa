#include "auth/auth_session_adopt.hpp"

#include <nlohmann/json.hpp>

#include "auth/adopt_hold.hpp"
#include "auth/adopt_once.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/sign_in_process.hpp"
#include "auth/token_fp.hpp"
#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth::auth_session_adopt {
namespace {

constexpr std::string_view kAdoptTarget = "corvane_connector_core::auth::auth_session_adopt";

PoisonMutex<std::optional<std::string>>& pending_adopted_access() {
  static PoisonMutex<std::optional<std::string>> slot;
  return slot;
}

PoisonMutex<TokenNotifySender>& service_token_notify() {
  static PoisonMutex<TokenNotifySender> slot;
  return slot;
}

void set_pending(std::optional<std::string> token) {
  auto slot = pending_adopted_access().lock();
  if (slot.was_poisoned()) return;
  *slot = std::move(token);
}

void notify_service_subscribers(std::optional<std::string> token) {
  TokenNotifySender sender;
  {
    auto slot = service_token_notify().lock();
    if (slot.was_poisoned() || !*slot) return;
    sender = *slot;
  }
  sender(std::move(token));
}

std::optional<std::string> presentable_copy_on_disk() {
  auto copy = tunnel::load_auth_token();
  if (copy && adopt_once::is_presentable_access_token(*copy)) return copy;
  return std::nullopt;
}

}  // namespace

void adopt_and_publish_access_token(std::string_view access_token) {
  std::string chosen(ascii::trim(access_token));
  if (!adopt_once::is_presentable_access_token(chosen)) {
    auto copy = presentable_copy_on_disk();
    if (!copy) {
      CORVANE_LOG_WARN(kAdoptTarget, "[Auth:lifecycle] refuse adopt expired access token");
      return;
    }
    chosen = std::move(*copy);
  }
  tunnel::save_auth_token(chosen);
  adopt_hold::note_presentable_live_access(chosen);
  set_pending(chosen);
  const std::string fp = token_fp(chosen);
  if (adopt_once::last_published_access_fp() == fp) return;
  adopt_once::set_last_published_access_fp(fp);
  adopt_once::set_last_discarded_fp(std::nullopt);
  notify_service_subscribers(chosen);
  CORVANE_LOG_INFO(kAdoptTarget, "[Auth:lifecycle] session_access_adopted access_fp={}", fp);
  diagnostic_log::log("info", "auth", "session_access_adopted",
                      nlohmann::json{{"access_fp", fp}, {"event", "session_access_adopted"}});
}

void adopt_sign_in_or_refresh_access_token(AuthProcessState& auth, std::string_view access_token) {
  adopt_and_publish_access_token(access_token);
  if (is_service_process()) return;
  if (service_token_owner_active()) schedule_service_auth_reload(auth);
}

void adopt_access_token_after_family_reload() {
  const auto copy = tunnel::load_auth_token();
  if (!copy) return;
  if (adopt_once::is_presentable_access_token(*copy)) {
    adopt_and_publish_access_token(*copy);
    return;
  }
  if (adopt_hold::should_hold_live_access_over_expired_disk()) return;
  const std::string fp = token_fp(*copy);
  if (adopt_once::last_discarded_access_fp() == fp) return;
  adopt_once::set_last_discarded_fp(fp);
  CORVANE_LOG_WARN(kAdoptTarget, "[Auth:lifecycle] discarding expired access JWT after family change");
  diagnostic_log::log("warn", "auth", "session_access_discarded_expired",
                      nlohmann::json{{"event", "session_access_discarded_expired"}});
  set_pending(std::nullopt);
  notify_service_subscribers(std::nullopt);
}

Result<RefreshOutcome> superseded_refresh_outcome(std::string_view access_token) {
  CORVANE_LOG_INFO(kAdoptTarget, "[Auth:lifecycle] refresh result discarded \u2014 disk write superseded start_fp");
  auto on_disk = read_auth_json();
  if (!on_disk) return std::move(on_disk).error();
  if (adopt_once::is_presentable_access_token(access_token)) {
    adopt_and_publish_access_token(access_token);
    return RefreshOutcome{std::string(access_token), on_disk->refresh_token, false};
  }
  if (auto copy = presentable_copy_on_disk()) {
    adopt_and_publish_access_token(*copy);
    return RefreshOutcome{std::move(*copy), on_disk->refresh_token, false};
  }
  return RefreshOutcome{std::string(access_token), on_disk->refresh_token, false};
}

std::optional<std::string> take_pending_adopted_access() {
  auto slot = pending_adopted_access().lock();
  if (slot.was_poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

void register_service_token_notify(TokenNotifySender sender) { *service_token_notify().lock() = std::move(sender); }

void reset_adoption_slots_for_tests() {
  *pending_adopted_access().lock() = std::nullopt;
  *service_token_notify().lock() = nullptr;
  adopt_once::set_last_published_access_fp(std::nullopt);
  adopt_once::set_last_discarded_fp(std::nullopt);
  adopt_hold::note_presentable_live_access(std::nullopt);
}

}  // namespace corvane::auth::auth_session_adopt
