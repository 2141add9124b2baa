#pragma once
// The access token a relay session connects with, from the cheapest source that keeps to the
// refresh-ownership rules shared with the background service: rung 1 the token copy on disk,
// rung 2 the service over its socket while it owns refresh, rung 3 a refresh in this process
// when it owns refresh, else a read-only fallback. Every step is logged with "[ZELTO]".
// Blocking: it runs on the relay bridge's thread, one run at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "common/time.hpp"

namespace corvane::auth {
struct AuthProcessState;
}  // namespace corvane::auth

namespace corvane::zelto_bridge {

// Rung 2 is skipped for this long after the first channel failure of a streak.
inline constexpr std::chrono::seconds kRung2ChannelBackoff{2};
// A streak of channel failures this long asks the service to rebind its socket; a streak of
// two or more failures skips rung 2 until then, or until the service answers a "ping".
inline constexpr std::chrono::seconds kSustainedChannelFailure{60};
inline constexpr std::chrono::seconds kEnsureFreshReplyLimit{15};
inline constexpr std::chrono::seconds kPingReplyLimit{2};

// The streak of rung-2 channel failures; one per relay bridge, kept from run to run.
struct Rung2ChannelState {
  std::atomic<std::uint32_t> consecutive_timeouts{0};
  std::mutex first_failure_mutex;  // guards first_failure_at
  std::optional<time::SteadyTime> first_failure_at;
};

struct TokenLadderNeeds {
  std::function<std::optional<std::string>()> load_token_copy;  // trimmed; none when blank
  std::function<void(std::string_view token)> save_token_copy;
  std::function<bool()> service_owns_refresh;
  std::function<bool()> lock_names_this_process;  // "service.lock" holds our process id
  std::function<bool()> session_dead;
  std::function<std::string()> refusal_error;  // "auth_reauth_required" or "session_expired"
  std::function<Result<nlohmann::json>(std::string_view command, std::chrono::milliseconds reply_limit)> query_service;
  std::function<Result<std::string>()> refresh_here;  // the sign-in's own token getter
  std::function<void()> request_channel_reset;
  const time::Clock* clock = nullptr;
};

TokenLadderNeeds real_token_ladder_needs(std::shared_ptr<auth::AuthProcessState> sign_in);

// The token, or "ensure_fresh_access_token: <detail>".
Result<std::string> obtain_access_token(Rung2ChannelState& state, const TokenLadderNeeds& needs);

// Rung 2: the service's "ensure_fresh_token" answer; its `error` text unchanged, a channel
// failure as the socket client's text.
Result<std::string> try_daemon_ensure_fresh(const TokenLadderNeeds& needs);

bool rung2_in_channel_backoff(Rung2ChannelState& state, time::SteadyTime now);

// Counts one channel failure and returns the count including it; a streak of at least
// kSustainedChannelFailure asks for a channel reset and starts the count again.
std::uint32_t handle_rung2_ipc_channel_error(Rung2ChannelState& state, const TokenLadderNeeds& needs);

void emit_token_ladder_rung_skipped(std::uint8_t rung, std::string_view reason);

}  // namespace corvane::zelto_bridge
