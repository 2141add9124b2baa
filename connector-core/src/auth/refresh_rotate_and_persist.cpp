#include "auth/refresh_rotate_and_persist.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/refresh_error_text.hpp"
#include "auth/refresh_grant.hpp"
#include "auth/revoked_family.hpp"
#include "auth/token_fp.hpp"
#include "auth/unanswered_grant.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kRefreshTarget = "corvane_connector_core::auth";
constexpr std::string_view kTimedOutText = "refresh timed out after";

bool is_http_timeout(const Result<RefreshOutcome>& outcome) {
  return !outcome && outcome.error().message.find(kTimedOutText) != std::string::npos;
}

std::optional<std::string> outcome_refresh_fp(const Result<RefreshOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  return token_fp(outcome->refresh_token);
}

void emit_outcome_beacon(AuthProcessState& auth, std::string_view caller, std::uint64_t coalesced, const Result<RefreshOutcome>& outcome,
                         std::string_view old_fp, std::uint64_t lock_wait_ms) {
  emit_refresh_beacon(auth, caller, coalesced, refresh_outcome_label(auth.health, outcome), old_fp, outcome_refresh_fp(outcome),
                      outcome && outcome->rotated, lock_wait_ms);
}

// Holds the slot and the file lock of one refresh; every way out releases both.
class HeldRefresh {
 public:
  HeldRefresh(auth_refresh_inflight::RefreshSlot& slot, std::uint64_t generation, AuthRefreshFileLock lock)
      : slot_(slot), generation_(generation), lock_(std::move(lock)) {}
  HeldRefresh(const HeldRefresh&) = delete;
  HeldRefresh& operator=(const HeldRefresh&) = delete;
  ~HeldRefresh() {
    lock_.reset();
    slot_.release_if_owner(generation_);
  }
  bool still_owns_slot() const { return slot_.generation() == generation_; }

 private:
  auth_refresh_inflight::RefreshSlot& slot_;
  std::uint64_t generation_;
  std::optional<AuthRefreshFileLock> lock_;
};

// The grant answered "already used" or "revoked" for the token of `fp`: nobody rotated it on
// disk, so it is refused for good and the session is over. When a grant of that very token had
// gone unanswered before (`unanswered`), its answer was lost to a crash: the sign-in was
// interrupted, not stolen.
Result<RefreshOutcome> refuse_spent_token(AuthProcessState& auth, std::string_view fp,
                                          const std::optional<std::string>& unanswered) {
  if (unanswered && *unanswered == fp) {
    end_interrupted_sign_in(auth, fp);
  } else {
    refuse_identical_refresh_fingerprint(auth, fp);
    clear_unanswered_grant();
  }
  return fail(auth_refusal_error(auth.health));
}

Result<RefreshOutcome> refresh_rotate_and_persist_inner(AuthProcessState& auth, std::string_view caller,
                                                        const AuthCredentials& current) {
  // Read before this refresh notes its own grant; the file lock keeps other grants out meanwhile.
  const std::optional<std::string> unanswered = unanswered_grant_fp();
  const std::string fp1 = token_fp(current.refresh_token);
  CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] refresh_rotate_and_persist_inner caller={} fp={}", caller, fp1);
  auto granted = refresh_access_token(auth, current.refresh_token);
  if (granted) {
    return finish_refresh_rotate_and_persist(auth, fp1, granted->access_token, granted->refresh_token, current);
  }
  const std::string& error = granted.error().message;
  if (!is_refresh_used_or_revoked(error)) {
    if (error.find(kTimedOutText) != std::string::npos) {
      auth.refresh_slot.abort_on_http_timeout(caller, fp1);
    }
    return std::move(granted).error();
  }
  CORVANE_LOG_WARN(kRefreshTarget, "[Auth:lifecycle] already_used on fp={} — re-reading auth.json before retry", fp1);
  auto reread = read_auth_json(auth);
  if (!reread) {
    refuse_identical_refresh_fingerprint(auth, fp1);
    clear_unanswered_grant();
    return fail(fmt::format("already_used and auth.json unreadable: {}", reread.error().message));
  }
  const std::string fp2 = token_fp(reread->refresh_token);
  if (fp2 == fp1) return refuse_spent_token(auth, fp1, unanswered);
  CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] adopting external rotation old_fp={} new_fp={} — retry once", fp1,
                   fp2);
  auto retried = refresh_access_token(auth, reread->refresh_token);
  if (retried) {
    return finish_refresh_rotate_and_persist(auth, fp2, retried->access_token, retried->refresh_token, *reread);
  }
  if (is_refresh_used_or_revoked(retried.error().message)) return refuse_spent_token(auth, fp2, unanswered);
  return std::move(retried).error();
}

}  // namespace

std::string_view refresh_outcome_label(AuthHealthPublisher& health, const Result<RefreshOutcome>& outcome) {
  if (outcome) return "success";
  const std::string& error = outcome.error().message;
  return error == auth_refusal_error(health) || error == "session_expired" ? "session_expired" : "error";
}

void emit_refresh_beacon(AuthProcessState& auth, std::string_view caller, std::uint64_t coalesced, std::string_view outcome,
                         std::string_view old_fp, const std::optional<std::string>& new_fp, bool rotated,
                         std::uint64_t lock_wait_ms) {
  const std::string_view owner = auth_refresh_owner::refresh_owner_label(auth.service_handoff);
  auth_refresh_owner::note_refresh_owner_state(auth.service_handoff, auth.refresh_owner_seen, caller);
  CORVANE_LOG_INFO(kRefreshTarget,
                   "[Auth:refresh_beacon] owner={} caller={} coalesced={} outcome={} old_fp={} new_fp={} rotated={} "
                   "lock_wait_ms={}",
                   owner, caller, coalesced, outcome, old_fp, new_fp.value_or("-"), rotated, lock_wait_ms);
  diagnostic_log::log("info", "auth", "auth_refresh_beacon",
                      nlohmann::json{{"caller", caller},
                                     {"coalesced_count", coalesced},
                                     {"event", "auth_refresh_beacon"},
                                     {"lock_wait_ms", lock_wait_ms},
                                     {"new_fp", new_fp ? nlohmann::json(*new_fp) : nlohmann::json(nullptr)},
                                     {"old_fp", old_fp},
                                     {"outcome", outcome},
                                     {"owner", owner},
                                     {"rotated", rotated}});
}

Result<RefreshOutcome> finish_refresh_rotate_and_persist(AuthProcessState& auth, std::string_view sent_fp,
                                                         std::string_view access_token, std::string_view refresh_token,
                                                         const AuthCredentials& sent) {
  if (const auto disk_fp = current_disk_refresh_fp(auth); disk_fp && *disk_fp != sent_fp) {
    clear_unanswered_grant();
    return auth_session_adopt::superseded_refresh_outcome(auth, access_token);
  }
  if (refresh_token == sent.refresh_token) {
    clear_unanswered_grant();
    auth_json_heartbeat_rider(auth, sent);
    record_auth_recovery_success(auth.health);
    auth_session_adopt::adopt_and_publish_access_token(auth.adoption, access_token);
    return RefreshOutcome{std::string(access_token), std::string(refresh_token), false};
  }
  // Until this write lands the rotated token lives only in this process: nothing goes before it.
  if (auto persisted = persist_refresh_rotation(auth, sent, refresh_token); !persisted) {
    return std::move(persisted).error();
  }
  clear_unanswered_grant();
  const std::string new_fp = token_fp(refresh_token);
  AuthCredentials rotated = sent;
  rotated.refresh_token = std::string(refresh_token);
  auth_json_heartbeat_rider(auth, rotated);
  auto read_back = read_auth_json(auth);
  if (!read_back) return fail(fmt::format("post-persist read failed: {}", read_back.error().message));
  const std::string read_fp = token_fp(read_back->refresh_token);
  if (read_fp != new_fp) {
    return fail(fmt::format("auth.json verify failed after persist: expected fp={} got fp={}", new_fp, read_fp));
  }
  CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] refresh_rotate_and_persist disk_fp={} new_fp={} persisted=true",
                   sent_fp, new_fp);
  record_auth_recovery_success(auth.health);
  auth_session_adopt::adopt_and_publish_access_token(auth.adoption, access_token);
  return RefreshOutcome{std::string(access_token), std::string(refresh_token), true};
}

Result<RefreshOutcome> refresh_rotate_and_persist(AuthProcessState& auth, std::string_view caller,
                                                  const AuthCredentials& known,
                                                  const std::optional<std::string>& refused_access_token) {
  if (auto gate = auth_refresh_owner::block_gui_refresh_rotation(auth.service_handoff, caller); !gate) return std::move(gate).error();
  const std::string fp0 = token_fp(known.refresh_token);
  if (auth.refresh_slot.in_flight_after_stale_check()) {
    CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] refresh already in flight fp={} caller={} — waiting for result",
                     fp0, caller);
  }
  const std::uint64_t generation = auth.refresh_slot.acquire_blocking();
  auto taken = acquire_refresh_file_lock_blocking();
  if (!taken) {
    auth.refresh_slot.release_if_owner(generation);
    return std::move(taken).error();
  }
  const std::uint64_t wait_ms = taken->wait_ms;
  const HeldRefresh held(auth.refresh_slot, generation, std::move(taken->lock));
  CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] refresh_rotate_and_persist caller={} lock_wait_ms={}", caller,
                   wait_ms);

  auto on_disk = read_auth_json(auth);
  const AuthCredentials current = on_disk ? *on_disk : known;
  const std::string cur_fp = token_fp(current.refresh_token);
  if (auto reused = reusable_refresh_outcome(auth.refresh_outcome, cur_fp, std::chrono::steady_clock::now(),
                                                 refused_access_token)) {
    const auto coalesced = std::max<std::uint64_t>(auth.refresh_slot.coalesce_count(), 1);
    CORVANE_LOG_INFO(kRefreshTarget, "[Auth:lifecycle] refresh coalesced caller={} — returning cached outcome age={}",
                     caller,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           reused->recorded_at));
    emit_outcome_beacon(auth, caller, coalesced, reused->outcome, fp0, wait_ms);
    return reused->outcome;
  }

  auto outcome = refresh_rotate_and_persist_inner(auth, caller, current);
  if (is_http_timeout(outcome) && held.still_owns_slot()) {
    auth.refresh_slot.abort_on_http_timeout(caller, cur_fp);
  }
  emit_outcome_beacon(auth, caller, auth.refresh_slot.coalesce_count(), outcome, cur_fp, wait_ms);
  record_refresh_outcome(auth.refresh_outcome, cur_fp, outcome, std::chrono::steady_clock::now());
  return outcome;
}

}  // namespace corvane::auth
