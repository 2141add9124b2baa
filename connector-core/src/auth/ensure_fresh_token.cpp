#include "auth/ensure_fresh_token.hpp"

#include <nlohmann/json.hpp>

#include "auth/adopt_hold.hpp"
#include "auth/adopt_once.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kLadderTarget = "corvane_connector_core::auth";

void emit_rung_skipped() {
  diagnostic_log::log("info", "auth", "token_ladder_rung_skipped",
                      {{"caller", "ensure_fresh_via_service"},
                       {"event", "token_ladder_rung_skipped"},
                       {"reason", "ipc_channel_unavailable"},
                       {"rung", 2}});
}

// A refresh of this process in flight may be the one judging this very token (a lost answer
// or a revoked family) and ending the session: the refusal waits for its judgement.
std::string settled_refusal(const TokenLadder& ladder) {
  ladder.wait_for_refresh_complete();
  return ladder.refusal_error();
}

std::string refresh_token_or_empty(const TokenLadder& ladder) {
  auto credentials = ladder.read_credentials();
  return credentials ? std::move(credentials->refresh_token) : std::string();
}

// Only reached when the service owns refresh but its socket failed: reads, never refreshes.
Result<EnsureFreshTokenResult> read_service_disk(const TokenLadder& ladder) {
  ladder.wait_for_refresh_complete();
  auto credentials = ladder.read_credentials();
  if (!credentials) return credentials.error();
  auto copy = ladder.load_token_copy();
  if (!copy) return Error("service owns refresh \u2014 access token not ready");
  ladder.beacon_service_disk_read(token_fp(credentials->refresh_token));
  return EnsureFreshTokenResult{std::move(*copy), std::move(credentials->refresh_token), false};
}

// The service's answer; nothing when its channel failed and the disk is to be read instead.
std::optional<Result<EnsureFreshTokenResult>> ask_service(const TokenLadder& ladder) {
  auto reply = ladder.query_service("ensure_fresh_token");
  if (!reply) {
    if (!ipc::is_ipc_channel_error(reply.error().message)) return Result<EnsureFreshTokenResult>(reply.error());
    CORVANE_LOG_WARN(kLadderTarget, "[Auth:lifecycle] ensure_fresh via service IPC channel skip \u2014 disk fallback detail={}",
                     reply.error().message);
    emit_rung_skipped();
    return std::nullopt;
  }
  const nlohmann::json& body = *reply;
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    return Result<EnsureFreshTokenResult>(Error(body["error"].get<std::string>()));
  }
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) {
    return Result<EnsureFreshTokenResult>(Error("ensure_fresh_token: missing access_token"));
  }
  EnsureFreshTokenResult result;
  result.access_token = body["access_token"].get<std::string>();
  if (body.contains("refresh_token") && body["refresh_token"].is_string()) {
    result.refresh_token = body["refresh_token"].get<std::string>();
  }
  result.rotated = body.contains("rotated") && body["rotated"] == true;
  ladder.save_token_copy(result.access_token);
  return Result<EnsureFreshTokenResult>(std::move(result));
}

Result<EnsureFreshTokenResult> refresh_here(LiveTokenStore* live, const TokenLadder& ladder) {
  auto credentials = ladder.read_credentials();
  if (!credentials) return credentials.error();
  const std::string fp = token_fp(credentials->refresh_token);
  if (ladder.refresh_fp_dead(fp)) {
    CORVANE_LOG_WARN(kLadderTarget,
                     "[Auth:lifecycle] ensure_fresh blocked dead fp={} \u2014 waiting for write_auth_json from web sign-in", fp);
    if (live != nullptr) {
      if (auto held = valid_live_access(*live)) {
        return EnsureFreshTokenResult{std::move(*held), std::move(credentials->refresh_token), false};
      }
    }
    return Error(settled_refusal(ladder));
  }
  auto outcome = ladder.refresh(*credentials);
  if (!outcome) return outcome.error();
  if (live != nullptr) {
    if (auth_session_adopt::adopt_once::is_presentable_access_token(outcome->access_token, live->clock())) {
      ladder.hold_live_access(outcome->access_token);
    }
    live->store(outcome->access_token);
  }
  ladder.save_token_copy(outcome->access_token);
  return EnsureFreshTokenResult{std::move(outcome->access_token), std::move(outcome->refresh_token), outcome->rotated};
}

}  // namespace

void wait_for_refresh_complete(auth_refresh_inflight::RefreshSlot& slot) {
  if (!slot.in_flight_after_stale_check()) return;
  // Taking the slot and handing it straight back cannot miss a release in between.
  slot.release_if_owner(slot.acquire_blocking());
}

TokenLadder real_token_ladder(AuthProcessState& auth) {
  TokenLadder ladder;
  ladder.session_dead = [&auth] { return session_marked_dead(auth.session_dead); };
  ladder.refresh_fp_dead = [&auth](std::string_view fp) { return is_refresh_fp_dead(auth.dead_refresh, fp); };
  ladder.must_defer_to_service = [&auth] { return auth_refresh_owner::gui_refresh_must_defer_to_service(auth.service_handoff); };
  ladder.query_service = [client = auth.service_client,
                          limit = auth.service_reply_limits.ensure_fresh_token](std::string_view command) {
    return client->query(command, limit);
  };
  ladder.read_credentials = [&auth] { return read_auth_json(auth); };
  ladder.load_token_copy = tunnel::load_auth_token;
  ladder.save_token_copy = save_token_copy_unless_signed_out;
  ladder.wait_for_refresh_complete = [&auth] { wait_for_refresh_complete(auth.refresh_slot); };
  ladder.refresh = [&auth](const AuthCredentials& credentials) {
    return refresh_rotate_and_persist(auth, "ensure_fresh_access_token", credentials);
  };
  ladder.beacon_service_disk_read = [&auth](std::string_view refresh_fp) {
    emit_refresh_beacon(auth, "ensure_fresh_read_service_disk", 0, "read_only", refresh_fp,
                        std::nullopt, false, 0);
  };
  ladder.hold_live_access = [&auth](std::string_view token) {
    auth_session_adopt::adopt_hold::note_presentable_live_access(auth.adoption, token);
  };
  ladder.refusal_error = [&auth] { return auth_refusal_error(auth.health); };
  return ladder;
}

Result<EnsureFreshTokenResult> ensure_fresh_access_token(LiveTokenStore* live, const TokenLadder& ladder) {
  if (ladder.session_dead()) return Error(settled_refusal(ladder));
  if (live != nullptr) {
    if (auto held = valid_live_access(*live)) return EnsureFreshTokenResult{std::move(*held), refresh_token_or_empty(ladder), false};
  }
  if (ladder.must_defer_to_service()) {
    if (auto answer = ask_service(ladder)) return std::move(*answer);
    return read_service_disk(ladder);
  }
  return refresh_here(live, ladder);
}

}  // namespace corvane::auth
