#pragma once
// The one place code that needs an access token for the cloud backend gets one. Cheapest rung
// first: the token held in memory, the service over its socket while it owns refresh, a
// read-only look at "auth.json" and the token copy when the service cannot be reached, and a
// refresh in this process. Blocking: callers run it on the blocking pool or a thread of their own.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/live_token.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "common/result.hpp"

namespace corvane::auth {

namespace auth_refresh_inflight {
class RefreshSlot;
}

struct AuthProcessState;

struct EnsureFreshTokenResult {
  std::string access_token;
  // Empty when "auth.json" could not be read on the memory rung, or the service sent none.
  std::string refresh_token;
  bool rotated = false;
};

// What the ladder stands on; `real_token_ladder` gives every member its real form.
struct TokenLadder {
  std::function<bool()> session_dead;
  std::function<bool(std::string_view fp)> refresh_fp_dead;
  std::function<bool()> must_defer_to_service;
  std::function<Result<nlohmann::json>(std::string_view command)> query_service;
  std::function<Result<AuthCredentials>()> read_credentials;
  std::function<std::optional<std::string>()> load_token_copy;
  std::function<void(std::string_view token)> save_token_copy;
  std::function<void()> wait_for_refresh_complete;
  std::function<Result<RefreshOutcome>(const AuthCredentials& credentials)> refresh;
  // The "read_only" refresh beacon of a token read from the service's files.
  std::function<void(std::string_view refresh_fp)> beacon_service_disk_read;
  // Holds a refreshed token that is presentable as the live one.
  std::function<void(std::string_view token)> hold_live_access;
  // "auth_reauth_required" or "session_expired", as the health asks.
  std::function<std::string()> refusal_error;
};

// The ladder of this process, refreshing with its sign-in state; `auth` outlives the ladder.
TokenLadder real_token_ladder(AuthProcessState& auth);

// A refusal (the session over, the stored token dead) is given once this process's refresh in
// flight, if any, has let go of its slot.
Result<EnsureFreshTokenResult> ensure_fresh_access_token(LiveTokenStore* live, const TokenLadder& ladder);

// Returns once no refresh holds `slot`.
void wait_for_refresh_complete(auth_refresh_inflight::RefreshSlot& slot);

}  // namespace corvane::auth
