#include "ipc_commands.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/session_dead.hpp"
#include "common/ascii.hpp"
#include "ipc/event_subscribers.hpp"
#include "logging/logging.hpp"
#include "renderers/renderer.hpp"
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
  auto locked = context.state->lock();
  if (!locked) return locked.error();
  const auto& inner = **locked;
  const bool tunnel_active = tunnel_url_of(inner).has_value();
  const std::size_t renderers = inner.renderers.size();
  const std::uint16_t proxy_port = inner.proxy_port;
  // Signed in once the token refresh of this service exists; until then nobody is.
  const bool authenticated = false;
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
std::string auth_reload_reply() {
  auth::auth_reauth_handoff::apply_service_auth_reload_from_disk();
  auth::auth_refresh_owner::touch_service_refresh_heartbeat();
  const auto disk_fp = auth::current_disk_refresh_fp();
  return compact({{"ok", true},
                  {"refresh_fp", disk_fp ? nlohmann::json(*disk_fp) : nlohmann::json(nullptr)},
                  {"session_dead", auth::session_marked_dead()}});
}

}  // namespace

std::string_view trim_request(std::string_view line) { return ascii::trim(line); }

Result<std::string> dispatch_ipc_command(std::string_view request, const IpcContext& context) {
  if (auto relay = ipc::parse_relay_event(request)) {
    // Any local client may relay: only the events the page takes from this road pass, so a
    // client cannot put arbitrary events into the web view.
    if (!transport_events::is_reload_safe_event(relay->event)) return compact({{"error", "event not relayable"}});
    const bool taken = ipc::broadcast_transport_event_text(relay->event, relay->payload_json);
    return compact({{"relayed", true}, {"subscribers", taken}});
  }
  if (request == "ping") return std::string(R"({"pong":true})");
  if (request == "status") return status_reply(context);
  if (request == "version") {
    return compact({{"git_sha", build_info::git_sha()}, {"version", build_info::version()}});
  }
  if (request == "instance") return compact(instance_liveness::instance_identity_json());
  if (request == "renderers") return renderers_reply(context);
  if (request == "tunnel_url") return tunnel_url_reply(context);
  if (request == "prepare_shutdown") {
    if (context.request_shutdown) context.request_shutdown("ipc_prepare_shutdown");
    return compact({{"draining", true}, {"ok", true}});
  }
  if (request == "auth_reload") return auth_reload_reply();
  if (request == "ensure_fresh_token" || request == "clear_credentials") {
    return compact({{"error", kSignInUnavailable}});
  }
  CORVANE_LOG_DEBUG(kIpcCommandsTarget, "[IPC] unknown command ({} bytes)", request.size());
  return compact({{"error", "unknown command"}});
}

}  // namespace corvane::service_ipc
