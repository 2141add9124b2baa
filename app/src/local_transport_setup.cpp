#include "local_transport_setup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth/auth_process_state.hpp"
#include "command_handler.hpp"
#include "common/ascii.hpp"
#include "covers/external_covers.hpp"
#include "local_library/library_runtime.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "platform/service_manager.hpp"
#include "local_library/scan_orchestration/scan_skip_commands.hpp"
#include "local_transport_bridge.hpp"
#include "remote/catalog_health_providers.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/local_transport_spine.hpp"
#include "ipc/relay_evidence.hpp"
#include "logging/logging.hpp"
#include "common/runtime.hpp"
#include "remote/transport_beacons.hpp"
#include "shell_config.hpp"
#include "playback/playback_areas.hpp"
#include "proxy/listener.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_session.hpp"
#include "ui_bundle/ipc_transport.hpp"

namespace corvane::app::local_transport {
namespace {

constexpr std::uint8_t kProxyTier = 1;
constexpr std::string_view kSpineTarget = "corvane_connector::local_transport_http";

// Whether the app has logged its spine as active: once an app.
struct SpineActiveLogged {
  std::atomic<bool> done{false};
};

bool first_spine_activation(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<SpineActiveLogged>());
  bool expected = false;
  return app.state<SpineActiveLogged>()->done.compare_exchange_strong(expected, true);
}

// The play commands whose table form is the relay's (no events for the page, results rebuilt
// without their key order, lax readers). The page sends them to the invoke route as it sends
// them over IPC, so the route runs the page's own command bodies for them.
constexpr std::array<std::string_view, 3> kPageBodyCommands = {"play_uri", "play_local_file", "multizone_play"};

// The envelope of the invoke route around an answer given as JSON text, which goes in as it
// is: the page reads the result's keys in the order its IPC command writes them.
std::pair<std::uint16_t, std::string> envelope_of_answer(bool resolved, const std::string& value) {
  if (resolved) return {200, "{\"ok\":true,\"result\":" + value + "}"};
  return {500, "{\"error\":" + value + ",\"ok\":false}"};
}

// Routes the command as the page's IPC call is routed, with the application's context, and
// waits for its answer; nothing for the other commands, or when the application is gone (the
// table then answers for itself).
std::optional<std::pair<std::uint16_t, std::string>> invoke_page_body(const platform::shell::WeakAppHandle& page_app,
                                                                      std::string_view command,
                                                                      const nlohmann::json& args) {
  if (std::find(kPageBodyCommands.begin(), kPageBodyCommands.end(), command) == kPageBodyCommands.end()) {
    return std::nullopt;
  }
  auto app = page_app.lock();
  if (!app) return std::nullopt;
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer_text = answered->get_future();
  CommandContext context;
  context.app = *app;
  context.state = app->state<app_state_lock::AppStateLock>();
  context.transport = app->state<transport::TransportAreas>();
  context.playback = app->state<playback::PlaybackAreas>();
  context.runtime = app->state<runtime::Runtime>();
  context.auth_process = app->state<auth::AuthProcessState>();
  context.library = app->state<local_library::LibraryRuntime>();
  context.command_threads = app->state<runtime::BackgroundTasks>();
  context.services = app->state<platform::service_manager::ServiceManager>();
  context.desktop_exports = app->state<escape_hatches::DesktopExports>();
  context.window = app->get_window(kMainWindowLabel);
  // The router answers every call exactly once: refused, unknown, or from the command's body.
  route_command(std::string(command), args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                AnswerChannel([answered](bool resolved, std::string value) {
                  answered->set_value({resolved, std::move(value)});
                }),
                std::move(context));
  const auto [resolved, value] = answer_text.get();
  return envelope_of_answer(resolved, value);
}

}  // namespace

void store_app_handle(const platform::shell::AppHandle& app) {
  const auto table = app.state<local_transport_http::TransportTable>();
  if (!table) return;
  local_transport_http::store_local_transport_app_handle(*table, app.state<app_state_lock::AppStateLock>());
  app.manage(std::make_shared<TransportBridge>(table));
}

void fill_app_proxy_providers(proxy::ProxyProviders& providers, const platform::shell::AppHandle& app) {
  runtime::Runtime* const runtime = app.state<runtime::Runtime>().get();
  const std::shared_ptr<const local_transport_http::TransportTable> table =
      app.state<local_transport_http::TransportTable>();
  const auto library = app.state<local_library::LibraryRuntime>();
  providers.session_token_valid = [](std::string_view token) {
    return transport_session::validate_transport_session_token(token);
  };
  // The proxy the providers go to is not the app's to own: they must not keep the app alive.
  providers.invoke_transport = [page_app = platform::shell::WeakAppHandle(app), table,
                                core = library->core](std::string_view command, const nlohmann::json& args) {
    local_transport_http::emit_transport_path_used(kProxyTier, command);
    local_transport_http::InvokeEnvelope envelope;
    if (Status checked = local_transport_http::check_invoke_route_arguments(*core, command, args); !checked) {
      envelope.body = {{"error", checked.error().message}, {"ok", false}};
    } else if (auto answered = invoke_page_body(page_app, command, args)) {
      return std::move(*answered);
    } else {
      envelope = table->invoke_transport_command(command, args);
    }
    return std::pair<std::uint16_t, std::string>{
        envelope.status, envelope.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  };
  providers.allowed_cors_origin = [](std::optional<std::string_view> origin) -> std::optional<std::string> {
    if (!origin) return std::nullopt;
    const std::string trimmed(ascii::trim(*origin));
    if (!is_exact_allowed_origin(trimmed)) return std::nullopt;
    return trimmed;
  };
  providers.retry_scan_skip = [core = library->core](std::int64_t id) {
    return local_library::commands::local_library_retry_scan_skip(*core, id);
  };
  providers.retry_all_scan_skips = [core = library->core] {
    return local_library::commands::local_library_retry_all_scan_skips(*core);
  };
  providers.evict_enrichment_covers = [core = library->core](bool dry_run) -> Result<nlohmann::json> {
    auto evicted = external_covers::evict_enrichment_covers_sync(*core, dry_run);
    if (!evicted) return std::move(evicted).error();
    const auto value = nlohmann::json::parse(external_covers::evict_result_json(*evicted), nullptr, false);
    if (value.is_discarded()) return nlohmann::json{{"error", "evict result is not JSON"}, {"success", false}};
    return value;
  };
  remote_proxy::add_catalog_api_providers(providers, runtime, library);
}

std::optional<std::string> allowed_page_origin(std::string_view url) {
  if (!is_exact_allowed_origin(url)) return std::nullopt;
  const auto origin = platform::shell::parse_origin(url);
  if (!origin) return std::nullopt;
  std::string text = origin->scheme + "://" + origin->host;
  if (origin->port != 0) text += ":" + std::to_string(origin->port);
  return text;
}

void append_spine_to_builder(platform::shell::Builder& builder) {
  builder.document_start_script(
      local_transport_http::local_transport_spine_script(local_transport_http::spine_public_boot_config()));
}

void add_spine_document_script(const platform::shell::Window& window) {
  const auto added = window.add_document_start_script(
      local_transport_http::local_transport_spine_script(local_transport_http::spine_public_boot_config()));
  if (!added) return;
  CORVANE_LOG_WARN(kSpineTarget, "[LocalTransport] WKUserScript document-start local transport spine registered (#248)");
}

void inject_spine_on_page_load(const platform::shell::Window& window, const platform::shell::PageLoadEvent& event) {
  // The token goes into the shell's own origins alone.
  if (!allowed_page_origin(event.url)) return;
  if (const auto app = window.app(); app && first_spine_activation(*app)) {
    CORVANE_LOG_WARN(kSpineTarget, "[LocalTransport] local transport spine active \u2014 scheme={} tier1_safe={} (#514)",
                     local_transport_http::kSchemeInvokeUrl, ipc_transport::tier1_loopback_safe_for_origin(event.url));
    relay_evidence::write_line("[LocalTransport] local transport spine active \u2014 tier-1 HTTP primary (#248)");
  }
  std::uint16_t bound_port = 0;
  if (const auto app = window.app()) {
    if (const auto state = app->state<app_state_lock::AppStateLock>())
      bound_port = proxy::runtime_of(*state).bound_port->get();
  }
  const std::string script =
      local_transport_http::local_transport_spine_script(local_transport_http::spine_boot_config(bound_port));
  if (auto evaluated = window.eval(script); !evaluated) {
    CORVANE_LOG_WARN(kSpineTarget, "[LocalTransport] spine shim eval failed: {}", evaluated.error().message);
  }
}

void push_transport_config(const platform::shell::AppHandle& app, std::uint16_t port) {
  const auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  const auto url = window->url();
  if (!url) return;
  const auto origin = allowed_page_origin(*url);
  if (!origin) return;
  const std::string token = transport_session::transport_session_token().value_or("");
  (void)window->eval(local_transport_http::transport_config_push_script(port, token, *origin));
}

}  // namespace corvane::app::local_transport
