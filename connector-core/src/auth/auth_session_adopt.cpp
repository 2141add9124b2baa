#include "auth/auth_session_adopt.hpp"

#include <nlohmann/json.hpp>

#include "auth/adopt_hold.hpp"
#include "auth/adopt_once.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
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

std::optional<std::string> read_slot(PoisonMutex<std::optional<std::string>>& mutex) {
  auto slot = mutex.lock();
  if (slot.was_poisoned()) return std::nullopt;
  return *slot;
}

void write_slot(PoisonMutex<std::optional<std::string>>& mutex, std::optional<std::string> value) {
  auto slot = mutex.lock();
  if (slot.was_poisoned()) return;
  *slot = std::move(value);
}

void notify_service_subscribers(AccessAdoption& adoption, std::optional<std::string> token) {
  TokenNotifySender sender;
  {
    auto slot = adoption.service_notify.lock();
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

void adopt_and_publish_access_token(AccessAdoption& adoption, std::string_view access_token) {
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
  adopt_hold::note_presentable_live_access(adoption, chosen);
  write_slot(adoption.pending_access, chosen);
  const std::string fp = token_fp(chosen);
  if (read_slot(adoption.published_fp) == fp) return;
  write_slot(adoption.published_fp, fp);
  write_slot(adoption.discarded_fp, std::nullopt);
  notify_service_subscribers(adoption, chosen);
  CORVANE_LOG_INFO(kAdoptTarget, "[Auth:lifecycle] session_access_adopted access_fp={}", fp);
  diagnostic_log::log("info", "auth", "session_access_adopted",
                      nlohmann::json{{"access_fp", fp}, {"event", "session_access_adopted"}});
}

void adopt_sign_in_or_refresh_access_token(AuthProcessState& auth, std::string_view access_token) {
  adopt_and_publish_access_token(auth.adoption, access_token);
  if (is_service_process()) return;
  if (service_token_owner_active(auth.service_handoff)) schedule_service_auth_reload(auth);
}

void adopt_access_token_after_family_reload(AccessAdoption& adoption) {
  const auto copy = tunnel::load_auth_token();
  if (!copy) return;
  if (adopt_once::is_presentable_access_token(*copy)) {
    adopt_and_publish_access_token(adoption, *copy);
    return;
  }
  if (adopt_hold::should_hold_live_access_over_expired_disk(adoption)) return;
  const std::string fp = token_fp(*copy);
  if (read_slot(adoption.discarded_fp) == fp) return;
  write_slot(adoption.discarded_fp, fp);
  CORVANE_LOG_WARN(kAdoptTarget, "[Auth:lifecycle] discarding expired access JWT after family change");
  diagnostic_log::log("warn", "auth", "session_access_discarded_expired",
                      nlohmann::json{{"event", "session_access_discarded_expired"}});
  write_slot(adoption.pending_access, std::nullopt);
  notify_service_subscribers(adoption, std::nullopt);
}

Result<RefreshOutcome> superseded_refresh_outcome(AuthProcessState& auth, std::string_view access_token) {
  CORVANE_LOG_INFO(kAdoptTarget, "[Auth:lifecycle] refresh result discarded \u2014 disk write superseded start_fp");
  auto on_disk = read_auth_json(auth);
  AccessAdoption& adoption = auth.adoption;
  if (!on_disk) return std::move(on_disk).error();
  if (adopt_once::is_presentable_access_token(access_token)) {
    adopt_and_publish_access_token(adoption, access_token);
    return RefreshOutcome{std::string(access_token), on_disk->refresh_token, false};
  }
  if (auto copy = presentable_copy_on_disk()) {
    adopt_and_publish_access_token(adoption, *copy);
    return RefreshOutcome{std::move(*copy), on_disk->refresh_token, false};
  }
  return RefreshOutcome{std::string(access_token), on_disk->refresh_token, false};
}

std::optional<std::string> take_pending_adopted_access(AccessAdoption& adoption) {
  auto slot = adoption.pending_access.lock();
  if (slot.was_poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

void register_service_token_notify(AccessAdoption& adoption, TokenNotifySender sender) {
  *adoption.service_notify.lock() = std::move(sender);
}

}  // namespace corvane::auth::auth_session_adopt
