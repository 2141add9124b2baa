#include "auth/refresh_grant.hpp"

#include <fmt/core.h>

#include "auth/auth_json_read.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_error_text.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "auth/unanswered_grant.hpp"

namespace corvane::auth {

auth_refresh_http::RefreshGrantHooks refresh_grant_hooks(DeadRefreshFps& dead, AuthHealthPublisher& health) {
  return auth_refresh_http::RefreshGrantHooks{
      [](std::string_view token) { return token_fp(token); },
      [](std::string_view token) { return auth_token_shape::is_valid_refresh_token(token); },
      [&dead, &health](std::string_view old_fp, std::string_view body) {
        // Any other refusal spent nothing: the grant is seen through. An "already used" one is
        // left for the caller to judge against the grant that went unanswered before it.
        if (!is_refresh_token_already_used(body)) {
          clear_unanswered_grant();
          return;
        }
        mark_refresh_fp_dead(dead, health, old_fp);
      }};
}

Result<auth_refresh_http::RefreshedTokens> refresh_access_token(AuthProcessState& auth,
                                                                std::string_view refresh_token,
                                                                const auth_endpoint::RefreshGrantSettings& settings) {
  if (session_marked_dead(auth.session_dead)) return fail(auth_refusal_error(auth.health));
  if (!auth_refresh_owner::may_refresh_in_this_process(auth.service_handoff)) {
    return fail("refresh endpoint owned by another process — use ensure_fresh_token");
  }
  const std::string old_fp = token_fp(refresh_token);
  if (is_refresh_fp_dead(auth.dead_refresh, old_fp)) {
    return fail(fmt::format("refresh fp={} is dead (refresh_token_already_used) — waiting for fresh auth.json", old_fp));
  }
  // On disk before the request leaves: the endpoint may spend the token the moment it answers.
  note_grant_sent(old_fp);
  auto granted =
      auth_refresh_http::refresh_access_token_http(refresh_token, refresh_grant_hooks(auth.dead_refresh, auth.health), settings);
  if (!granted && granted.error().message.starts_with("refresh client build failed")) clear_unanswered_grant();
  return granted;
}

}  // namespace corvane::auth
