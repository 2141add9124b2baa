#include "token_refresh_loop.hpp"

#include <algorithm>
#include <cstdlib>

#include "auth/auth_disk_adopt.hpp"
#include "auth/auth_health.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_backoff.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/refresh_error_text.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/revoked_family.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"

namespace corvane::service_auth {
namespace {

constexpr std::string_view kLoopTarget = "corvane_connector_core::auth";
using std::chrono::seconds;

void override_from_env(seconds& value, const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  const auto parsed = auth::auth_refresh_owner::parse_heartbeat_seconds(text);
  if (parsed && *parsed > 0 && *parsed <= 86'400) value = seconds(static_cast<seconds::rep>(*parsed));
}

class ChannelWaits final : public RefreshLoopWaits {
 public:
  ChannelWaits(std::shared_ptr<ForceRefreshChannel> channel, std::stop_token stop)
      : channel_(std::move(channel)), stop_(std::move(stop)) {}
  void sleep(seconds duration) override { channel_->sleep(duration, stop_); }
  bool sleep_or_force(seconds duration) override { return channel_->wait_for(duration, stop_); }
  bool stopped() const override { return stop_.stop_requested(); }
  std::optional<std::string> take_refused_access_token() override { return channel_->take_refused_access_token(); }

 private:
  std::shared_ptr<ForceRefreshChannel> channel_;
  std::stop_token stop_;
};

}  // namespace

RefreshLoopTimings refresh_loop_timings_from_env() {
  RefreshLoopTimings timings;
  override_from_env(timings.max_sleep, "CORVANE_TOKEN_REFRESH_MAX_SLEEP_SECS");
  override_from_env(timings.refresh_margin, "CORVANE_TOKEN_REFRESH_MARGIN_SECS");
  override_from_env(timings.file_retry, "CORVANE_TOKEN_REFRESH_RETRY_SECS");
  override_from_env(timings.transient_backoff, "CORVANE_TOKEN_REFRESH_BACKOFF_SECS");
  return timings;
}

bool ForceRefreshChannel::try_send() {
  {
    const std::lock_guard lock(mutex_);
    if (queued_ >= kCapacity) return false;
    ++queued_;
  }
  changed_.notify_all();
  return true;
}

bool ForceRefreshChannel::send(std::stop_token stop, std::optional<std::string> refused_access_token) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [this] { return queued_ < kCapacity; })) return false;
    ++queued_;
    if (refused_access_token) refused_access_token_ = std::move(refused_access_token);
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> ForceRefreshChannel::take_refused_access_token() {
  const std::lock_guard lock(mutex_);
  return std::exchange(refused_access_token_, std::nullopt);
}

bool ForceRefreshChannel::wait_for(std::chrono::steady_clock::duration limit, std::stop_token stop) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, limit, [this] { return queued_ > 0; })) return false;
    --queued_;
  }
  // A sender may be waiting for the place just taken.
  changed_.notify_all();
  return true;
}

void ForceRefreshChannel::sleep(std::chrono::steady_clock::duration limit, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + limit;
  changed_.wait_until(lock, stop, until, [until] { return std::chrono::steady_clock::now() >= until; });
}

TokenRefreshLoop::TokenRefreshLoop(RefreshLoopInputs inputs, RefreshLoopWaits& waits)
    : inputs_(std::move(inputs)), waits_(waits) {
  if (!inputs_.refresh) {
    inputs_.refresh = [sign_in = inputs_.auth_process](const auth::AuthCredentials& credentials,
                                                       const std::optional<std::string>& refused_access_token) {
      return auth::refresh_rotate_and_persist(*sign_in, "token_refresh_loop", credentials, refused_access_token);
    };
  }
  if (inputs_.startup_holdoff && inputs_.startup_holdoff->count() == 0) inputs_.startup_holdoff.reset();
}

void TokenRefreshLoop::reset() {
  force_pending_ = false;
  refused_access_token_.reset();
  transient_ = 0;
  permanent_ = 0;
}

bool TokenRefreshLoop::session_over_wait() {
  const bool session_dead = auth::session_marked_dead(inputs_.auth_process->session_dead);
  if (!session_dead && !auth_health::is_reauth_required(inputs_.auth_process->health.health)) return false;
  if (auth::try_adopt_auth_json_from_disk(*inputs_.auth_process, last_written_fp_)) {
    last_written_fp_ = auth::current_disk_refresh_fp(*inputs_.auth_process);
  } else {
    CORVANE_LOG_WARN(kLoopTarget, "[Auth:lifecycle] reauth/session dead \u2014 polling auth.json every {}s for fresh fp",
                     inputs_.timings.session_poll.count());
    if (waits_.sleep_or_force(inputs_.timings.session_poll)) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] reauth poll interrupted \u2014 auth heal signal");
    }
  }
  reset();
  return true;
}

std::optional<auth::AuthCredentials> TokenRefreshLoop::read_until_readable() {
  for (;;) {
    auto credentials = auth::read_auth_json(*inputs_.auth_process);
    if (credentials) return std::move(*credentials);
    waits_.sleep(inputs_.timings.file_retry);
    if (waits_.stopped()) return std::nullopt;
  }
}

void TokenRefreshLoop::wait_for_fresh_fp_after_dead(const std::string& dead_fp) {
  force_pending_ = false;
  CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] refresh fp={} is dead this boot \u2014 waiting for re-login (new fp on disk)",
                   dead_fp);
  while (!waits_.stopped()) {
    if (auth::try_adopt_auth_json_from_disk(*inputs_.auth_process, dead_fp)) return;
    if (waits_.sleep_or_force(inputs_.timings.session_poll)) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] dead fp wait interrupted \u2014 auth heal signal");
      return;
    }
    const auto credentials = auth::read_auth_json(*inputs_.auth_process);
    if (!credentials) return;
    const std::string disk_fp = auth::token_fp(credentials->refresh_token);
    if (disk_fp == dead_fp || auth::is_refresh_fp_dead(inputs_.auth_process->dead_refresh, disk_fp)) continue;
    CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] auth.json fp changed after dead token old_fp={} new_fp={}", dead_fp,
                     disk_fp);
    auth::auth_reauth_handoff::apply_service_auth_reload_from_disk(*inputs_.auth_process);
    last_written_fp_ = disk_fp;
    return;
  }
}

// True when the held token has more than the margin left: the loop then slept instead.
bool TokenRefreshLoop::lifetime_keeps_token() {
  const auto held = inputs_.store->snapshot();
  if (!held) return false;
  const auto remaining = auth::access_token_seconds_remaining(held->token, inputs_.store->clock());
  const auto margin = static_cast<std::uint64_t>(inputs_.timings.refresh_margin.count());
  if (!remaining || *remaining <= margin) return false;
  CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] access token has {}s remaining \u2014 skipping rotation", *remaining);
  const seconds sleep = std::min(seconds(static_cast<seconds::rep>(*remaining - margin)), inputs_.timings.max_sleep);
  if (waits_.sleep_or_force(sleep)) {
    if (inputs_.auth_process->refresh_slot.in_flight_after_stale_check()) {
      auth::wait_for_refresh_complete(inputs_.auth_process->refresh_slot);
    } else {
      force_pending_ = true;
      refused_access_token_ = waits_.take_refused_access_token();
    }
  }
  return true;
}

void TokenRefreshLoop::run_turn() {
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(inputs_.auth_process->service_heartbeat);
  auth::apply_pending_adopted_access(inputs_.auth_process->adoption, *inputs_.store);
  if (session_over_wait()) return;

  const auto credentials = read_until_readable();
  if (!credentials) return;
  const auto noted_mtime = auth::auth_json_mtime();
  const std::string fp = auth::token_fp(credentials->refresh_token);

  if (last_written_fp_ && *last_written_fp_ != fp) {
    CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] auth.json fp changed (daemon last wrote fp={}) \u2014 adopting disk fp={}",
                     *last_written_fp_, fp);
    last_written_fp_ = fp;
    reset();
    // The held token was granted to the family that was replaced, possibly another account's:
    // it is not served on; the new family's turn refreshes at once.
    inputs_.store->clear();
  }
  if (!auth::auth_refresh_owner::may_refresh_in_this_process(inputs_.auth_process->service_handoff)) {
    waits_.sleep(inputs_.timings.file_retry);
    return;
  }
  if (auth::is_refresh_fp_dead(inputs_.auth_process->dead_refresh, fp)) {
    wait_for_fresh_fp_after_dead(fp);
    return;
  }
  if (inputs_.startup_holdoff) {
    const seconds holdoff = *inputs_.startup_holdoff;
    inputs_.startup_holdoff.reset();
    CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] startup holdoff {}s before first refresh (fp={})", holdoff.count(), fp);
    waits_.sleep(holdoff);
    if (waits_.stopped()) return;
  }
  bool forced = false;
  if (force_pending_) {
    if (!auth::allow_validate_token_401_refresh(*inputs_.auth_process, fp)) {
      force_pending_ = false;
      return;
    }
    if (inputs_.auth_process->refresh_slot.in_flight_after_stale_check()) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] 401 force refresh pending but refresh in flight \u2014 waiting");
      auth::wait_for_refresh_complete(inputs_.auth_process->refresh_slot);
      force_pending_ = false;
      return;
    }
    CORVANE_LOG_WARN(kLoopTarget, "[Auth:lifecycle] 401 signal \u2014 forcing refresh fp={}", fp);
    force_pending_ = false;
    forced = true;
  }
  CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] daemon refresh loop: using fp={} consecutive_permanent={}", fp, permanent_);
  if (!forced && lifetime_keeps_token()) return;

  const std::optional<std::string> refused = forced ? std::exchange(refused_access_token_, std::nullopt) : std::nullopt;
  auto outcome = inputs_.refresh(*credentials, refused);
  if (outcome) {
    after_success(fp, *outcome);
  } else {
    after_failure(fp, outcome.error().message, noted_mtime);
  }
}

void TokenRefreshLoop::after_success(const std::string& old_fp, const auth::RefreshOutcome& outcome) {
  const std::string new_fp = auth::token_fp(outcome.refresh_token);
  if (outcome.rotated) last_written_fp_ = new_fp;
  CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] loop refresh success old_fp={} new_fp={} rotated={} persisted={}", old_fp,
                   new_fp, outcome.rotated, outcome.rotated);
  transient_ = 0;
  permanent_ = 0;
  inputs_.store->store(outcome.access_token);
  if (inputs_.notify) inputs_.notify(outcome.access_token);
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(inputs_.auth_process->service_heartbeat);
  if (!waits_.sleep_or_force(inputs_.timings.max_sleep)) return;
  if (inputs_.auth_process->refresh_slot.in_flight_after_stale_check()) {
    CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] 401 after success but refresh in flight \u2014 waiting");
    auth::wait_for_refresh_complete(inputs_.auth_process->refresh_slot);
  } else {
    CORVANE_LOG_WARN(kLoopTarget, "[Auth:lifecycle] 401 signal \u2014 forcing refresh");
    force_pending_ = true;
    refused_access_token_ = waits_.take_refused_access_token();
  }
}

std::optional<std::string> TokenRefreshLoop::newer_disk_fp(const std::string& fp) const {
  const auto credentials = auth::read_auth_json(*inputs_.auth_process);
  if (!credentials) return std::nullopt;
  std::string disk_fp = auth::token_fp(credentials->refresh_token);
  if (disk_fp == fp || auth::is_refresh_fp_dead(inputs_.auth_process->dead_refresh, disk_fp)) return std::nullopt;
  return disk_fp;
}

void TokenRefreshLoop::give_up_live_token() {
  inputs_.store->clear();
  transient_ = 0;
  permanent_ = 0;
  last_written_fp_.reset();
  force_pending_ = false;
}

void TokenRefreshLoop::after_failure(const std::string& fp, const std::string& error,
                                     std::optional<std::filesystem::file_time_type> noted_mtime) {
  if (error == "session_expired" || error == "auth_reauth_required") {
    reset();
    return;
  }
  if (auth::refresh_error_is_token_not_found(error)) {
    auth::mark_refresh_fp_dead_for_not_found(inputs_.auth_process->dead_refresh, inputs_.auth_process->health, fp);
    reset();
    return;
  }
  if (auth::is_refresh_used_or_revoked(error)) {
    auth::mark_refresh_fp_dead(inputs_.auth_process->dead_refresh, inputs_.auth_process->health, fp);
    const auto since = noted_mtime.value_or(std::filesystem::file_time_type{});
    if (auth::auth_json_mtime_newer_than(since)) {
      if (auto disk_fp = newer_disk_fp(fp)) {
        CORVANE_LOG_INFO(kLoopTarget,
                         "[Auth:lifecycle] already_used but auth.json updated externally old_fp={} new_fp={} \u2014 retrying once with fresh token",
                         fp, *disk_fp);
        last_written_fp_ = std::move(*disk_fp);
        reset();
        return;
      }
    }
    auth::refuse_identical_refresh_fingerprint(*inputs_.auth_process, fp);
    reset();
    return;
  }
  transient_ = transient_ == UINT64_MAX ? transient_ : transient_ + 1;
  if (auth::is_permanent_refresh_failure(error)) {
    waits_.sleep(inputs_.timings.permanent_pause);
    if (auto disk_fp = newer_disk_fp(fp)) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] permanent error but auth.json has new token old_fp={} new_fp={} \u2014 adopting",
                       fp, *disk_fp);
      last_written_fp_ = std::move(*disk_fp);
      reset();
      return;
    }
    if (auth::is_refresh_fp_dead(inputs_.auth_process->dead_refresh, fp)) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] permanent failure on dead fp={} \u2014 waiting for re-login", fp);
      reset();
      return;
    }
    permanent_ = permanent_ == UINT64_MAX ? permanent_ : permanent_ + 1;
    CORVANE_LOG_WARN(kLoopTarget, "[Auth:lifecycle] permanent auth failure ({}/{}) fp={} error={}", permanent_,
                     auth::kMaxPermanentRefreshRetries, fp, error);
    const auto backoff = auth::permanent_refresh_backoff_after_failure(permanent_);
    if (!backoff) {
      auth::halt_permanent_refresh_for_fp(inputs_.auth_process->dead_refresh, inputs_.auth_process->health, fp, permanent_, error);
      give_up_live_token();
      return;
    }
    auth::emit_auth_refresh_backoff(*backoff, fp, permanent_, error);
    if (waits_.sleep_or_force(seconds(static_cast<seconds::rep>(*backoff)))) {
      CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] permanent backoff interrupted \u2014 auth heal signal");
    }
    return;
  }
  if (transient_ >= 3) {
    CORVANE_LOG_ERROR(kLoopTarget,
                      "[Auth:lifecycle] token refresh failed {} times fp={} error={} \u2014 preserving auth.json, waiting for re-login",
                      transient_, fp, error);
    give_up_live_token();
    CORVANE_LOG_INFO(kLoopTarget, "[Auth:lifecycle] waiting for fresh auth.json or re-login (credentials preserved)...");
    return;
  }
  const seconds backoff = inputs_.timings.transient_backoff * static_cast<seconds::rep>(transient_);
  CORVANE_LOG_WARN(kLoopTarget, "[Auth:lifecycle] token refresh failed ({}/{}) fp={} error={} \u2014 retrying in {}s", transient_, 3,
                   fp, error, backoff.count());
  waits_.sleep(backoff);
}

std::jthread start_token_refresh_loop(RefreshLoopInputs inputs, std::shared_ptr<ForceRefreshChannel> channel) {
  auth::register_service_force_refresh(inputs.auth_process->service_wake, [channel] { return channel->try_send(); });
  return std::jthread([inputs = std::move(inputs), channel](std::stop_token stop) mutable {
    thread_name::set_current("token-refresh");
    ChannelWaits waits(channel, stop);
    TokenRefreshLoop loop(std::move(inputs), waits);
    while (!stop.stop_requested()) loop.run_turn();
  });
}

}  // namespace corvane::service_auth
