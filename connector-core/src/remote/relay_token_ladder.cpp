#include "remote/relay_token_ladder.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/session_dead.hpp"
#include "ipc/ipc_channel_reset.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "state/auth_token.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::string_view kLadderTarget = "corvane_connector_core::zelto_bridge";
constexpr std::string_view kServiceUnresponsive =
    "access token not ready \u2014 daemon IPC unresponsive and no cached token";

Error ladder_error(std::string_view detail) { return Error("ensure_fresh_access_token: " + std::string(detail)); }

// Whether this process may refresh by itself: the service's lock holder while the service owns
// refresh, everyone else while it does not.
bool local_owner_test(const TokenLadderNeeds& needs, bool service_owns) {
  if (needs.session_dead()) return false;
  const bool lock_is_ours = needs.lock_names_this_process();
  return service_owns ? lock_is_ours : !lock_is_ours;
}

void skip_rung2(std::string_view reason, bool service_owns) {
  emit_token_ladder_rung_skipped(2, reason);
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=2 outcome=skipped service_owns_refresh={} reason={}",
                   service_owns, reason);
}

std::optional<time::SteadyTime> first_failure_of(Rung2ChannelState& state) {
  const std::lock_guard lock(state.first_failure_mutex);
  return state.first_failure_at;
}

void end_streak(Rung2ChannelState& state) {
  state.consecutive_timeouts.store(0);
  const std::lock_guard lock(state.first_failure_mutex);
  state.first_failure_at.reset();
}

// A streak of two or more failures skips rung 2 only until it has lasted long enough to
// warrant a channel reset, or until the service answers a ping again: skipping for good would
// leave the relay on stale tokens for the rest of the run once the socket had hiccupped twice.
bool rung2_channel_may_have_recovered(Rung2ChannelState& state, const TokenLadderNeeds& needs) {
  const auto first = first_failure_of(state);
  const auto now = needs.clock->now_steady();
  if (!first || now - *first >= kSustainedChannelFailure) {
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=2 retry after sustained channel failures");
    return true;
  }
  auto pong = needs.query_service("ping", kPingReplyLimit);
  if (!pong || !pong->is_object() || pong->value("pong", false) != true) return false;
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=2 channel answered ping \u2014 retrying daemon ensure_fresh");
  state.consecutive_timeouts.store(0);
  return true;
}

Result<std::string> local_refresh(const TokenLadderNeeds& needs) {
  auto token = needs.refresh_here();
  if (!token) {
    CORVANE_LOG_WARN(kLadderTarget, "[ZELTO] token_ladder rung=3 owner_local_refresh miss detail={}",
                     token.error().message);
    return token;
  }
  needs.save_token_copy(*token);
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 outcome=hit source=owner_local_refresh token_len={}",
                   token->size());
  return token;
}

Result<std::string> read_only_fallback(const TokenLadderNeeds& needs) {
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 owner_inactive read_only_fallback");
  std::string detail;
  if (needs.session_dead()) {
    detail = needs.refusal_error();
  } else if (auto copy = needs.load_token_copy()) {
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 outcome=hit source=owner_inactive_read_only token_len={}",
                     copy->size());
    return std::move(*copy);
  } else if (needs.service_owns_refresh()) {
    detail = kServiceUnresponsive;
  } else if (auto token = needs.refresh_here()) {
    needs.save_token_copy(*token);
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 outcome=hit source=owner_inactive_read_only token_len={}",
                     token->size());
    return token;
  } else {
    detail = token.error().message;
  }
  CORVANE_LOG_WARN(kLadderTarget, "[ZELTO] token_ladder rung=3 outcome=miss detail={}", detail);
  return ladder_error(detail);
}

Result<std::string> choose_rung3(const TokenLadderNeeds& needs) {
  const bool service_owns = needs.service_owns_refresh();
  if (!needs.session_dead() && local_owner_test(needs, service_owns) && !service_owns) {
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 owner_local_refresh after_channel_skip");
    if (auto token = local_refresh(needs)) return token;
  }
  return read_only_fallback(needs);
}

// Rung 2 proper; none when the channel failed and rung 3 is to be chosen.
std::optional<Result<std::string>> run_rung2(Rung2ChannelState& state, const TokenLadderNeeds& needs,
                                             std::uint32_t snapshot) {
  CORVANE_LOG_INFO(kLadderTarget,
                   "[ZELTO] token_ladder rung=2 attempting daemon ensure_fresh service_owns_refresh=true "
                   "consecutive_timeouts={}",
                   snapshot);
  auto token = try_daemon_ensure_fresh(needs);
  if (token) {
    end_streak(state);
    needs.save_token_copy(*token);
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=2 outcome=hit source=daemon_ensure_fresh token_len={}",
                     token->size());
    return token;
  }
  const std::string& error = token.error().message;
  if (!ipc::is_ipc_channel_error(error)) {
    CORVANE_LOG_WARN(kLadderTarget, "[ZELTO] token_ladder rung=2 outcome=error detail={}", error);
    return Result<std::string>(ladder_error(error));
  }
  const std::uint32_t count = handle_rung2_ipc_channel_error(state, needs);
  emit_token_ladder_rung_skipped(2, "ipc_channel_unavailable");
  CORVANE_LOG_WARN(kLadderTarget,
                   "[ZELTO] token_ladder rung=2 outcome=skipped reason=ipc_channel_unavailable consecutive_timeouts={} "
                   "detail={}",
                   count, error);
  return std::nullopt;
}

}  // namespace

TokenLadderNeeds real_token_ladder_needs(std::shared_ptr<auth::AuthProcessState> sign_in) {
  TokenLadderNeeds needs;
  needs.load_token_copy = tunnel::load_auth_token;
  needs.save_token_copy = auth::save_token_copy_unless_signed_out;
  needs.service_owns_refresh = [sign_in] { return auth::auth_refresh_owner::service_refresh_owner_active(sign_in->service_handoff); };
  needs.lock_names_this_process = [] {
    const auto holder = daemon::read_lockfile_pid();
    return holder && *holder == static_cast<std::uint32_t>(::getpid());
  };
  needs.session_dead = [sign_in] { return auth::session_marked_dead(sign_in->session_dead); };
  needs.refusal_error = [sign_in] { return auth::auth_refusal_error(sign_in->health); };
  // The ladder's pings: two channel failures in a row ask the service to rebind its socket,
  // naming the refresh token on disk so that the rebind's report tells which sign-in it served.
  needs.query_service = [client = sign_in->service_client, health = std::make_shared<ipc_health::PingHealth>([sign_in] {
                           ipc_channel_reset::request_ipc_channel_reset(
                               auth::current_disk_refresh_fp(*sign_in).value_or("none"), std::nullopt);
                         })](std::string_view command, std::chrono::milliseconds reply_limit) {
    auto reply = client->query(command, reply_limit);
    health->observe_query_result(command, reply ? std::string_view() : std::string_view(reply.error().message),
                                 reply.ok());
    return reply;
  };
  needs.refresh_here = [sign_in]() -> Result<std::string> {
    auto fresh = auth::ensure_fresh_access_token(nullptr, auth::real_token_ladder(*sign_in));
    if (!fresh) return fresh.error();
    return std::move(fresh->access_token);
  };
  needs.request_channel_reset = [sign_in = std::move(sign_in)] {
    ipc_channel_reset::request_ipc_channel_reset(auth::current_disk_refresh_fp(*sign_in).value_or("none"), std::nullopt);
  };
  needs.clock = &time::system_clock();
  return needs;
}

Result<std::string> obtain_access_token(Rung2ChannelState& state, const TokenLadderNeeds& needs) {
  const auto copy = needs.load_token_copy();
  const bool service_owns = needs.service_owns_refresh();
  const bool local_owner = local_owner_test(needs, service_owns);
  const std::uint32_t snapshot = state.consecutive_timeouts.load();
  const bool in_backoff = rung2_in_channel_backoff(state, needs.clock->now_steady());

  if (copy && !copy->empty()) {
    CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=1 outcome=hit source=gui_cached token_len={}",
                     copy->size());
    return *copy;
  }
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=1 outcome=miss source=gui_cached");

  if (!service_owns) {
    skip_rung2("owner_inactive", false);
    if (local_owner) {
      auth::auth_refresh_owner::emit_auth_owner_flip("service", "gui_legacy", "service_heartbeat_stale",
                                                     "zelto_token_ladder");
      CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder rung=3 owner_local_refresh reason=owner_inactive");
      if (auto token = local_refresh(needs)) return token;
    }
    return choose_rung3(needs);
  }
  if (in_backoff) {
    skip_rung2("rung_backoff", true);
  } else if (snapshot >= 2 && !rung2_channel_may_have_recovered(state, needs)) {
    skip_rung2("consecutive_channel_failures", true);
  } else if (auto outcome = run_rung2(state, needs, snapshot)) {
    return std::move(*outcome);
  }
  return choose_rung3(needs);
}

Result<std::string> try_daemon_ensure_fresh(const TokenLadderNeeds& needs) {
  auto reply = needs.query_service("ensure_fresh_token", kEnsureFreshReplyLimit);
  if (!reply) return reply.error();
  if (reply->is_object()) {
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return Error(error->get<std::string>());
    const auto token = reply->find("access_token");
    if (token != reply->end() && token->is_string()) return token->get<std::string>();
  }
  return Error("ensure_fresh_token: missing access_token");
}

bool rung2_in_channel_backoff(Rung2ChannelState& state, time::SteadyTime now) {
  const auto first = first_failure_of(state);
  return first && now - *first < kRung2ChannelBackoff;
}

std::uint32_t handle_rung2_ipc_channel_error(Rung2ChannelState& state, const TokenLadderNeeds& needs) {
  const std::uint32_t count = state.consecutive_timeouts.fetch_add(1) + 1;
  const auto now = needs.clock->now_steady();
  time::SteadyTime first;
  {
    const std::lock_guard lock(state.first_failure_mutex);
    if (!state.first_failure_at) state.first_failure_at = now;
    first = *state.first_failure_at;
  }
  if (now - first >= kSustainedChannelFailure) {
    needs.request_channel_reset();
    end_streak(state);
  }
  return count;
}

void emit_token_ladder_rung_skipped(std::uint8_t rung, std::string_view reason) {
  CORVANE_LOG_INFO(kLadderTarget, "[ZELTO] token_ladder_rung_skipped rung={} reason={}", rung, reason);
  diagnostic_log::log("info", "auth", "token_ladder_rung_skipped",
                      {{"event", "token_ladder_rung_skipped"}, {"reason", std::string(reason)}, {"rung", rung}});
}

}  // namespace corvane::zelto_bridge
