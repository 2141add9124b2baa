#include "auth/persisted_refresh.hpp"

#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/session_dead.hpp"
#include "auth/sign_in_process.hpp"
#include "auth/token_fp.hpp"
#include "logging/logging.hpp"
#include "state/auth_token.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::auth";

}  // namespace

std::optional<std::string> get_or_refresh_persisted(AuthProcessState& sign_in, LiveTokenStore& live) {
  if (auto held = valid_live_access(live)) return held;
  if (!auth_refresh_owner::may_refresh_in_this_process(sign_in.service_handoff)) {
    if (service_token_owner_active(sign_in.service_handoff)) {
      CORVANE_LOG_INFO(kTarget, "[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 service owns refresh");
    }
    return tunnel::load_auth_token();
  }
  if (session_marked_dead(sign_in.session_dead)) {
    CORVANE_LOG_INFO(kTarget, "[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 session dead");
    return std::nullopt;
  }
  const auto credentials = read_auth_json(sign_in);
  if (!credentials) return std::nullopt;
  const std::string fp = token_fp(credentials->refresh_token);
  if (is_refresh_fp_dead(sign_in.dead_refresh, fp)) {
    CORVANE_LOG_INFO(kTarget, "[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 fp={} is dead, waiting for re-login",
                     fp);
    return std::nullopt;
  }
  auto refreshed = refresh_rotate_and_persist(sign_in, "get_or_refresh_persisted", *credentials);
  if (!refreshed) {
    CORVANE_LOG_WARN(kTarget, "[Auth:lifecycle] get_or_refresh_persisted failed: {}", refreshed.error().message);
    return std::nullopt;
  }
  live.store(refreshed->access_token);
  return refreshed->access_token;
}

}  // namespace corvane::auth
