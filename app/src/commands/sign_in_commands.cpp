#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/auth_reload_wait.hpp"
#include "auth/auth_seed_complete.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_seed_nonce.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/auth_health.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "auth/sign_in_process.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "ipc/ipc_client.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "shell_event_emitter.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kSignInTarget = "corvane_connector::commands";
// A context built without the program's sign-in memory can neither write nor refresh the sign-in.
constexpr std::string_view kNoSignInStateError = "no sign-in state in this context";
// A refresh token is a few hundred bytes; far longer text is not one, and would not fit the
// size the reader of "auth.json" accepts.
constexpr std::size_t kMaxRefreshTokenBytes = 8 * 1024;

struct HandedCredentials {
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

HandedCredentials handed_credentials(const CommandArgs& args) {
  return {args.get<std::string>("refreshToken"), args.get<std::string>("userId"), args.get<std::string>("email")};
}

// The checks both writers from the page make before anything is written: what a torn page
// state or a stale field hands over is never persisted.
bool is_acceptable_handed_sign_in(const HandedCredentials& handed) {
  const std::string& token = handed.refresh_token;
  if (icu::trim_white_space(handed.user_id).empty()) return false;
  if (token == "refresh_token" || token == "refreshToken") return false;
  if (auth::auth_token_shape::token_matches_machine_id_prefix(token)) return false;
  return token.size() <= kMaxRefreshTokenBytes && auth::auth_token_shape::is_valid_refresh_token(token);
}

Status refuse_handed_sign_in(std::string_view command, const HandedCredentials& handed) {
  const std::size_t length = handed.refresh_token.size();
  CORVANE_LOG_ERROR(kSignInTarget, "[{}] REJECTED — invalid refresh token (len={})", command, length);
  return fail(fmt::format("invalid refresh token (len={}), refusing to write", length));
}

auth::AuthCredentials to_credentials(const HandedCredentials& handed) {
  return {handed.refresh_token, handed.user_id, handed.email};
}

// The write under the refresh lock, so that no refresh of either program reads or rewrites
// "auth.json" halfway through it. `admit`: a last check of what is stored, under the lock.
Status write_under_refresh_lock(auth::AuthProcessState& sign_in, const auth::AuthCredentials& credentials,
                                bool from_seed, const std::function<Status()>& admit = {}) {
  auto lock = auth::acquire_refresh_file_lock_blocking();
  if (!lock) return std::move(lock).error();
  if (admit) {
    if (auto admitted = admit(); !admitted) return admitted;
  }
  CORVANE_LOG_INFO(kSignInTarget, "[Auth:lifecycle] write_auth_json source={} lock_wait_ms=0 independent=true",
                   from_seed ? "seed_credentials" : "daemon_rotation");
  return auth::write_auth_json_inner(sign_in, credentials, from_seed);
}

void emit_to_page(const CommandInvocation& invocation, const std::function<void(events::EventSink&)>& emit) {
  if (!invocation.context.app) return;
  ShellEventSink sink(*invocation.context.app);
  emit(sink);
}

// The service's acknowledgement of the new sign-in, or the disk fallback when no service
// answers on its socket.
Result<nlohmann::json> hand_seed_to_service(const ipc::ServiceClient& client) {
  auto accepted = auth::wait_for_daemon_auth_reload(client, {}, auth::auth_reload_timings_from_env());
  if (accepted) return accepted;
  const std::string& error = accepted.error().message;
  if (!ipc::is_ipc_channel_error(error)) return accepted;
  CORVANE_LOG_WARN(kSignInTarget, "[Auth:lifecycle] auth_reload IPC channel down — disk seed accepted ({})", error);
  return nlohmann::json{{"disk_fallback", true}, {"ok", true}};
}

void run_seed_credentials(CommandInvocation& invocation, const std::string& nonce, const HandedCredentials& handed) {
  const AnswerChannel& answer = invocation.answer;
  // Without the program's sign-in memory no flow can be pending.
  if (!invocation.context.auth_process) return answer.reject(auth::kNoActiveSeedFlowError);
  auth::PendingSeedNonce& pending = invocation.context.auth_process->seed_nonce;
  if (auto checked = auth::peek_auth_seed_nonce(pending, nonce); !checked) return answer.reject(checked.error().message);
  if (!is_acceptable_handed_sign_in(handed)) {
    return answer.reject(refuse_handed_sign_in("seed_credentials", handed).error().message);
  }
  CORVANE_LOG_INFO(kSignInTarget, "[seed_credentials] writing credentials (refresh_token_len={}, user_id={})",
                   handed.refresh_token.size(), handed.user_id);
  auto written = write_under_refresh_lock(*invocation.context.auth_process, to_credentials(handed), true);
  if (!written) {
    return answer.reject(written.error().message);
  }
  auto daemon = hand_seed_to_service(*invocation.context.auth_process->service_client);
  if (!daemon) return answer.reject(daemon.error().message);
  if (auto consumed = auth::consume_auth_seed_nonce(pending, nonce); !consumed) {
    CORVANE_LOG_WARN(kSignInTarget, "[seed_credentials] nonce consume after daemon ack failed: {} — credentials written",
                     consumed.error().message);
  }
  auth::AuthProcessState& sign_in = *invocation.context.auth_process;
  emit_to_page(invocation, [&sign_in](events::EventSink& sink) {
    auth::emit_auth_seed_complete(sign_in.seed_complete, sign_in.health, sink);
  });
  answer.resolve(nlohmann::json{{"ack", true}, {"daemon", *daemon}, {"written", true}});
}

// The page may hand over only a rotation of the account already stored: a new account comes
// through the seed and its nonce.
Status admit_rotation_of_stored_account(auth::AuthProcessState& sign_in, const HandedCredentials& handed) {
  const auto stored = auth::read_auth_json(sign_in);
  if (!stored || stored->user_id != handed.user_id) return fail(std::string(auth::kNoActiveSeedFlowError));
  return {};
}

void run_write_auth_json(CommandInvocation& invocation, const HandedCredentials& handed) {
  const AnswerChannel& answer = invocation.answer;
  if (!invocation.context.auth_process) return answer.reject(kNoSignInStateError);
  if (auth::service_token_owner_active(invocation.context.auth_process->service_handoff) && !auth::is_service_process()) {
    return answer.resolve(auth::write_auth_json_scalar_handoff_ack());
  }
  if (!is_acceptable_handed_sign_in(handed)) {
    return answer.reject(refuse_handed_sign_in("write_auth_json", handed).error().message);
  }
  CORVANE_LOG_INFO(kSignInTarget, "[write_auth_json] writing credentials (refresh_token_len={}, user_id={})",
                   handed.refresh_token.size(), handed.user_id);
  const Status written = write_under_refresh_lock(*invocation.context.auth_process, to_credentials(handed), false,
                                                  [&invocation, &handed] {
                                                    return admit_rotation_of_stored_account(*invocation.context.auth_process, handed);
                                                  });
  if (!written) {
    const std::string& error = written.error().message;
    if (error.find("dead this boot") != std::string::npos) {
      emit_to_page(invocation, [](events::EventSink& sink) {
        sink.emit(auth::kSessionExpiredEvent, auth::remote_access_revoked_payload("auth_json_replay_blocked").dump());
      });
    }
    return answer.reject(error);
  }
  answer.resolve(nlohmann::json{{"ack", true}, {"written", true}});
}

void run_ensure_fresh_token(CommandInvocation& invocation) {
  if (!invocation.context.auth_process) return invocation.answer.reject(kNoSignInStateError);
  auto fresh = auth::ensure_fresh_access_token(nullptr, auth::real_token_ladder(*invocation.context.auth_process));
  if (!fresh) {
    const std::string& error = fresh.error().message;
    if (error == "session_expired") {
      emit_to_page(invocation, [](events::EventSink& sink) {
        sink.emit(auth::kSessionExpiredEvent, auth::remote_access_revoked_payload("auth_family_revoked").dump());
      });
    } else if (error == "auth_reauth_required") {
      emit_to_page(invocation, [&health = invocation.context.auth_process->health](events::EventSink& sink) {
        sink.emit(auth::kAuthHealthEvent, auth_health::snapshot(health.health).to_event_json().dump());
      });
    }
    return invocation.answer.reject(error);
  }
  zelto_bridge_wake::signal(invocation.context.auth_process->bridge_wake, "ensure_fresh_token");
  // Only pages the allow list names exactly get the refresh token.
  const bool may_read_token = is_exact_allowed_origin(invocation.context.origin);
  invocation.answer.resolve(nlohmann::json{{"access_token", fresh->access_token},
                                           {"refresh_token", may_read_token ? fresh->refresh_token : std::string()},
                                           {"rotated", fresh->rotated}});
}

}  // namespace

void ensure_fresh_token(CommandInvocation& invocation, const CommandArgs&) {
  // A refresh or the service's answer can take seconds: never on a runtime worker.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "ensure-fresh-token", [invocation]() mutable { run_ensure_fresh_token(invocation); });
}

void set_auth_token(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.auth_process) return invocation.answer.reject("no sign-in state in this context");
  const std::string token = args.get<std::string>("token");
  // The adopted token is written to the copy the other program reads and sent as a Bearer
  // header, so the page's is held to the shape a token endpoint's answer is; the sign-in held
  // now stays as it is.
  if (!auth::auth_token_shape::is_jwt_access_token(token)) {
    CORVANE_LOG_WARN(kSignInTarget, "[set_auth_token] refused a malformed access token (len={}); the sign-in is kept",
                     token.size());
    return invocation.answer.reject(fmt::format("set_auth_token: malformed access token (len={})", token.size()));
  }
  auth::auth_session_adopt::adopt_sign_in_or_refresh_access_token(*invocation.context.auth_process, token);
  invocation.answer.resolve(nullptr);
}

void begin_auth_seed_nonce(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.auth_process) return invocation.answer.reject("no sign-in state to keep the nonce in");
  const std::string nonce = auth::issue_auth_seed_nonce(invocation.context.auth_process->seed_nonce);
  invocation.answer.resolve(nlohmann::json{{"nonce", nonce}});
}

void seed_credentials(CommandInvocation& invocation, const CommandArgs& args) {
  std::string nonce = args.get<std::string>("nonce");
  HandedCredentials handed = handed_credentials(args);
  // The refresh lock and the service's reload wait block for seconds: never on a runtime worker.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "seed-credentials", [invocation, nonce = std::move(nonce), handed = std::move(handed)]() mutable {
    run_seed_credentials(invocation, nonce, handed);
  });
}

void write_auth_json(CommandInvocation& invocation, const CommandArgs& args) {
  HandedCredentials handed = handed_credentials(args);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "write-auth-json", [invocation, handed = std::move(handed)]() mutable {
    run_write_auth_json(invocation, handed);
  });
}

void read_auth_json(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.auth_process) return invocation.answer.reject(kNoSignInStateError);
  auto stored = auth::read_auth_json(*invocation.context.auth_process);
  if (!stored) {
    CORVANE_LOG_INFO(kSignInTarget, "[read_auth_json] no credentials available: {}", stored.error().message);
    return invocation.answer.reject(stored.error().message);
  }
  CORVANE_LOG_INFO(kSignInTarget, "[read_auth_json] returning credentials (user_id={}, refresh_token_len={})",
                   stored->user_id, stored->refresh_token.size());
  // Only pages the allow list names exactly get the token; a wildcard deployment does not.
  const bool may_read_token = is_exact_allowed_origin(invocation.context.origin);
  invocation.answer.resolve(nlohmann::json{{"email", stored->email},
                                           {"refresh_token", may_read_token ? stored->refresh_token : std::string()},
                                           {"user_id", stored->user_id}});
}

void clear_credentials(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.auth_process) return invocation.answer.reject(kNoSignInStateError);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "clear-credentials", [answer = invocation.answer, sign_in = invocation.context.auth_process] {
    if (auto cleared = auth::clear_credentials_from_disk(*sign_in, "gui"); !cleared) {
      return answer.reject(cleared.error().message);
    }
    // Best effort: a service that is not running has nothing to forget.
    (void)sign_in->service_client->query("clear_credentials", ipc::kDefaultReplyLimit);
    answer.resolve(nullptr);
  });
}

}  // namespace corvane::app::commands
