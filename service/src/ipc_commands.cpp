#include "ipc_commands.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/session_dead.hpp"
#include "common/ascii.hpp"
#include "ipc/event_subscribers.hpp"
#include "logging/logging.hpp"
#include "model/renderer.hpp"
#include "service_control/build_info.hpp"
#include "service_control/instance_liveness.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_event_delivery.hpp"

namespace corvane::service_ipc {
namespace {

constexpr std::string_view kIpcCommandsTarget = "corvane_connector_core::ipc";

std::string compact(const nlohmann::json& reply) {
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> tunnel_url_of(const state::AppStateInner& inner) {
  if (!inner.tunnel_url) return std::nullopt;
  auto guard = inner.tunnel_url->lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

Result<std::string> status_reply(const IpcContext& context) {
  bool tunnel_active = false;
  std::size_t renderers = 0;
  std::uint16_t proxy_port = 0;
  {
    auto locked = context.state->lock();
    if (!locked) return locked.error();
    const auto& inner = **locked;
    tunnel_active = tunnel_url_of(inner).has_value();
    renderers = inner.renderers.size();
    proxy_port = inner.proxy_port;
  }
  // The state lock is let go first: the token store is never waited for under it.
  const bool authenticated = context.live_token && context.live_token->snapshot().has_value();
  return compact({{"authenticated", authenticated},
                  {"pid", ::getpid()},
                  {"proxy_port", proxy_port},
                  {"renderers", renderers},
                  {"running", true},
                  {"tunnel_active", tunnel_active}});
}

Result<std::string> renderers_reply(const IpcContext& context) {
  nlohmann::json list = nlohmann::json::array();
  {
    auto locked = context.state->lock();
    if (!locked) return locked.error();
    for (const auto& [id, renderer] : (**locked).renderers) {
      // Through the plain value so that every member comes out sorted by name.
      list.push_back(nlohmann::json::parse(renderer::to_json(renderer).dump()));
    }
  }
  return compact({{"renderers", std::move(list)}});
}

Result<std::string> tunnel_url_reply(const IpcContext& context) {
  auto locked = context.state->lock();
  if (!locked) return locked.error();
  const auto url = tunnel_url_of(**locked);
  return compact({{"tunnel_url", url ? nlohmann::json(*url) : nlohmann::json(nullptr)}});
}

// The application persisted a new sign-in: re-read it, then say which token is on disk now.
std::string auth_reload_reply(const IpcContext& context) {
  auth::auth_reauth_handoff::apply_service_auth_reload_from_disk(*context.auth_process);
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(context.auth_process->service_heartbeat);
  const auto disk_fp = auth::current_disk_refresh_fp(*context.auth_process);
  return compact({{"ok", true},
                  {"refresh_fp", disk_fp ? nlohmann::json(*disk_fp) : nlohmann::json(nullptr)},
                  {"session_dead", auth::session_marked_dead(context.auth_process->session_dead)}});
}

// The socket hands out the access token only: a refresh token never leaves the service this way.
std::string token_reply(std::string_view access_token, bool rotated) {
  return compact({{"access_token", access_token}, {"refresh_token", ""}, {"rotated", rotated}});
}

std::string ensure_fresh_token_reply(const IpcContext& context) {
  auto fresh =
      auth::ensure_fresh_access_token(context.live_token.get(), auth::real_token_ladder(*context.auth_process));
  if (!fresh) return compact({{"error", fresh.error().message}});
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(context.auth_process->service_heartbeat);
  return token_reply(fresh->access_token, fresh->rotated);
}

std::string clear_credentials_reply(const IpcContext& context) {
  auto cleared = auth::clear_credentials_from_disk(*context.auth_process, "daemon_ipc");
  if (!cleared) return compact({{"error", cleared.error().message}});
  if (context.live_token) context.live_token->clear();
  return compact({{"ok", true}});
}

}  // namespace

std::optional<std::string> reply_from_memory(std::string_view request, const IpcContext& context) {
  if (request != "ensure_fresh_token" || !context.live_token) return std::nullopt;
  if (auth::session_marked_dead(context.auth_process->session_dead)) return std::nullopt;
  auto held = auth::valid_live_access(*context.live_token);
  if (!held) return std::nullopt;
  auth::auth_refresh_owner::touch_service_refresh_heartbeat(context.auth_process->service_heartbeat);
  return token_reply(*held, false);
}

std::string_view trim_request(std::string_view line) { return ascii::trim(line); }

Result<std::string> dispatch_ipc_command(std::string_view request, const IpcContext& context) {
  if (auto relay = ipc::parse_relay_event(request)) {
    // Any local client may relay: only the events the page takes from this road pass, so a
    // client cannot put arbitrary events into the web view.
    if (!transport_events::is_reload_safe_event(relay->event)) return compact({{"error", "event not relayable"}});
    const bool taken = context.subscribers->broadcast_transport_event_text(relay->event, relay->payload_json);
    return compact({{"relayed", true}, {"subscribers", taken}});
  }
  if (request == "ping") return std::string(R"({"pong":true})");
  if (request == "status") return status_reply(context);
  if (request == "version") {
    return compact({{"git_sha", build_info::git_sha()}, {"version", build_info::version()}});
  }
  if (request == "instance") {
    return compact(instance_liveness::instance_identity_json(true, *context.auth_process->instance_handoff));
  }
  if (request == "renderers") return renderers_reply(context);
  if (request == "tunnel_url") return tunnel_url_reply(context);
  if (request == "prepare_shutdown") {
    if (context.request_shutdown) context.request_shutdown("ipc_prepare_shutdown");
    return compact({{"draining", true}, {"ok", true}});
  }
  if (request == "auth_reload") return auth_reload_reply(context);
  if (request == "ensure_fresh_token") return ensure_fresh_token_reply(context);
  if (request == "clear_credentials") return clear_credentials_reply(context);
  CORVANE_LOG_DEBUG(kIpcCommandsTarget, "[IPC] unknown command ({} bytes)", request.size());
  return compact({{"error", "unknown command"}});
}

}  // namespace corvane::service_ipc
