#include "tunnel_heartbeat.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/adopt_once.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/token_fp.hpp"
#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "proxy/port_state.hpp"
#include "state/auth_token.hpp"
#include "state/machine_id.hpp"

namespace corvane::service_run {
namespace {

constexpr std::string_view kHeartbeatTarget = "corvane_service::tunnel_heartbeat";
// A stop is noticed within this long while the loop waits for a token change.
constexpr std::chrono::milliseconds kStopCheck{250};

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const std::string_view trimmed = ascii::trim(*token);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_unauthorized(const tunnel::RegistrationOutcome& outcome) { return outcome && *outcome == 401; }

tunnel::RegistrationRequest request_with(const std::string& token, const HeartbeatContext& context) {
  return {.access_token = token, .limits = context.needs.limits, .cancellation = context.cancellation};
}

std::optional<std::string> tunnel_url_now(const HeartbeatNeeds& needs) {
  if (!needs.tunnel_url) return std::nullopt;
  auto slot = needs.tunnel_url->lock_checked();
  if (!slot) return std::nullopt;
  return **slot;
}

void register_tunnel(const std::string& url, const std::string& machine_id, std::string& current, bool suppressed,
                     const HeartbeatContext& context) {
  const std::string base = proxy::normalize_tunnel_base(url);
  const auto outcome = tunnel::do_register_tunnel(base, machine_id, request_with(current, context));
  if (!outcome) {
    CORVANE_LOG_WARN(kHeartbeatTarget, "[Tunnel] heartbeat registration failed: {}", outcome.error().message);
    return;
  }
  if (!is_unauthorized(outcome) || !maybe_force_refresh_on_401("tunnel register", suppressed, context, current)) return;
  const auto retry_token = live_heartbeat_access_token(current, context.tokens);
  if (!retry_token) return;
  current = *retry_token;
  const auto retry = tunnel::do_register_tunnel(base, machine_id, request_with(current, context));
  if (!retry) {
    CORVANE_LOG_WARN(kHeartbeatTarget, "[Tunnel] heartbeat registration retry failed: {}", retry.error().message);
  } else if (is_unauthorized(retry)) {
    (void)maybe_force_refresh_on_401("tunnel register retry", suppressed, context, current);
  }
}

void send_peer_heartbeat(const std::string& machine_id, const std::string& current, bool suppressed,
                         const HeartbeatContext& context) {
  const auto outcome = tunnel::do_peer_heartbeat(machine_id, request_with(current, context));
  if (!outcome) {
    CORVANE_LOG_WARN(kHeartbeatTarget, "[Tunnel] peer heartbeat failed: {}", outcome.error().message);
    return;
  }
  if (!is_unauthorized(outcome) || !maybe_force_refresh_on_401("peer heartbeat", suppressed, context, current)) return;
  const auto retry_token = live_heartbeat_access_token(current, context.tokens);
  if (!retry_token) return;
  const auto retry = tunnel::do_peer_heartbeat(machine_id, request_with(*retry_token, context));
  if (!retry) {
    CORVANE_LOG_WARN(kHeartbeatTarget, "[Tunnel] peer heartbeat retry failed: {}", retry.error().message);
  } else if (is_unauthorized(retry)) {
    (void)maybe_force_refresh_on_401("peer heartbeat retry", suppressed, context, *retry_token);
  }
}

// A token change, the end of the period, the watch's close, or a stop (reported as closed).
watch::WaitResult wait_for_token_or_period(TokenWatch& tokens, std::chrono::milliseconds period,
                                           const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return watch::WaitResult::TimedOut;
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, kStopCheck);
    const auto result = tokens.wait_for(slice);
    if (result != watch::WaitResult::TimedOut) return result;
  }
  return watch::WaitResult::Closed;
}

}  // namespace

HeartbeatNeeds real_heartbeat_needs(std::shared_ptr<auth::AuthProcessState> sign_in,
                                    std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url,
                                    std::function<void(std::stop_token, const std::string&)> force_refresh) {
  HeartbeatNeeds needs;
  needs.tunnel_url = std::move(tunnel_url);
  needs.refresh_suppressed = [sign_in] { return auth::auth_refresh_owner::tunnel_refresh_suppressed(*sign_in); };
  needs.refresh_in_flight = [sign_in] { return sign_in->refresh_slot.in_flight_after_stale_check(); };
  needs.wait_for_refresh_complete = [sign_in] { auth::wait_for_refresh_complete(sign_in->refresh_slot); };
  needs.force_refresh = std::move(force_refresh);
  return needs;
}

void watch_token_and_reregister(TokenWatch tokens, const HeartbeatNeeds& needs, std::stop_token stop) {
  auto cancellation = std::make_shared<CancellationToken>();
  const std::stop_callback cancel_requests(stop, [cancellation] { cancellation->cancel(); });
  SuppressionLog suppression;
  const HeartbeatContext context{needs, tokens, stop, cancellation, suppression};
  std::optional<std::string> captured;
  if (auto token = live_heartbeat_access_token(tokens.get(), tokens)) {
    do_heartbeat(*token, context);
    captured = std::move(token);
  }
  for (;;) {
    suppression.update(needs.refresh_suppressed());
    const auto woke = wait_for_token_or_period(tokens, needs.period, stop);
    if (stop.stop_requested()) return;
    if (woke == watch::WaitResult::Changed) {
      auto token = live_heartbeat_access_token(tokens.get(), tokens);
      if (!token) continue;
      CORVANE_LOG_INFO(kHeartbeatTarget, "[Tunnel] token refreshed \u2014 re-registering tunnel with Ostravel");
      (void)auth::save_token_copy_unless_signed_out(*token);
      do_heartbeat(*token, context);
      captured = std::move(token);
    } else if (woke == watch::WaitResult::Closed) {
      CORVANE_LOG_INFO(kHeartbeatTarget, "[Tunnel] token watch channel closed \u2014 stopping heartbeat");
      return;
    } else if (auto token = live_heartbeat_access_token(captured, tokens)) {
      CORVANE_LOG_DEBUG(kHeartbeatTarget, "[Tunnel] periodic heartbeat \u2014 re-registering tunnel");
      do_heartbeat(*token, context);
      captured = std::move(token);
    } else {
      CORVANE_LOG_DEBUG(kHeartbeatTarget, "[Tunnel] heartbeat skipped \u2014 no token available yet");
    }
  }
}

std::jthread start_tunnel_heartbeat(TokenWatch tokens, HeartbeatNeeds needs) {
  return std::jthread([tokens = std::move(tokens), needs = std::move(needs)](std::stop_token stop) mutable {
    thread_name::set_current("tunnel-heartbeat");
    watch_token_and_reregister(std::move(tokens), needs, stop);
  });
}

void do_heartbeat(const std::string& token, const HeartbeatContext& context) {
  const bool suppressed = context.needs.refresh_suppressed();
  context.suppression.update(suppressed);
  auto chosen = live_heartbeat_access_token(token, context.tokens);
  if (!chosen) {
    CORVANE_LOG_DEBUG(kHeartbeatTarget, "[Tunnel] heartbeat skipped \u2014 no token available yet");
    return;
  }
  std::string current = std::move(*chosen);
  const auto url = tunnel_url_now(context.needs);
  if (!url) {
    CORVANE_LOG_DEBUG(kHeartbeatTarget, "[Tunnel] no tunnel URL active \u2014 skipping heartbeat");
    return;
  }
  const std::string machine_id = tunnel::get_machine_id();
  register_tunnel(*url, machine_id, current, suppressed, context);
  if (auto newer = live_heartbeat_access_token(current, context.tokens)) current = std::move(*newer);
  send_peer_heartbeat(machine_id, current, suppressed, context);
}

bool maybe_force_refresh_on_401(std::string_view context_text, bool suppressed, const HeartbeatContext& context,
                                const std::string& refused_access_token) {
  if (suppressed) return false;
  if (context.needs.refresh_in_flight()) {
    CORVANE_LOG_INFO(kHeartbeatTarget,
                     "[Tunnel] {} 401 while refresh lock held \u2014 waiting, not enqueueing force-refresh", context_text);
    context.needs.wait_for_refresh_complete();
    return true;
  }
  CORVANE_LOG_WARN(kHeartbeatTarget, "[TokenRefresh] 401 detected \u2014 forcing refresh ({})", context_text);
  context.needs.force_refresh(context.stop, refused_access_token);
  return false;
}

std::optional<std::string> live_heartbeat_access_token(const std::optional<std::string>& captured,
                                                       const TokenWatch& tokens) {
  const auto watched = trimmed_or_none(tokens.get());
  const auto copy = trimmed_or_none(tunnel::load_auth_token());
  const auto kept = trimmed_or_none(captured);
  auto chosen = auth::auth_session_adopt::adopt_once::select_presentable_access_token(watched, copy, kept);
  if (kept && chosen && *chosen != *kept) {
    const std::string captured_fp = auth::token_fp(*kept);
    const std::string current_fp = auth::token_fp(*chosen);
    CORVANE_LOG_WARN(kHeartbeatTarget, "[Tunnel] heartbeat_stale_token_detected captured_fp={} current_fp={}",
                     captured_fp, current_fp);
    diagnostic_log::log("warn", "auth", "heartbeat_stale_token_detected",
                        {{"captured_fp", captured_fp},
                         {"current_fp", current_fp},
                         {"event", "heartbeat_stale_token_detected"}});
  }
  return chosen;
}

void SuppressionLog::update(bool suppressed) {
  const bool was = std::exchange(active_, suppressed);
  if (!was && suppressed) {
    CORVANE_LOG_WARN(kHeartbeatTarget,
                     "[Tunnel] refresh suppression entered \u2014 session dead or refresh fp marked dead; 401s will not "
                     "force refresh");
  } else if (was && !suppressed) {
    CORVANE_LOG_INFO(kHeartbeatTarget, "[Tunnel] refresh suppression exited \u2014 fresh auth on disk");
  }
}

}  // namespace corvane::service_run
