#include "local_transport_setup.hpp"

#include <nlohmann/json.hpp>

#include "commands/network_seams.hpp"
#include "common/ascii.hpp"
#include "covers/external_covers.hpp"
#include "local_library/scan_skip_commands.hpp"
#include "remote/catalog_health_providers.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/transport_beacons.hpp"
#include "shell_config.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_session.hpp"

namespace corvane::app::local_transport {
namespace {

constexpr std::uint8_t kProxyTier = 1;
constexpr std::uint8_t kBridgeTier = 3;

}  // namespace

void store_app_handle(const platform::shell::AppHandle& app) {
  local_transport_http::store_local_transport_app_handle(app.state<app_state_lock::AppStateLock>());
  network_seams::install_transport_dispatch(
      [](std::string_view command, const nlohmann::json& args) { return local_transport_http::dispatch(command, args); },
      [](std::string_view command) { local_transport_http::emit_transport_path_used(kBridgeTier, command); },
      [](std::string_view command, std::string_view error) {
        local_transport_http::emit_transport_command_failed(kBridgeTier, command, error);
      });
}

void install_proxy_providers(proxy::ProxyProviders& providers, runtime::Runtime* runtime) {
  providers.session_token_valid = [](std::string_view token) {
    return transport_session::validate_transport_session_token(token);
  };
  providers.invoke_transport = [](std::string_view command, const nlohmann::json& args) {
    local_transport_http::emit_transport_path_used(kProxyTier, command);
    local_transport_http::InvokeEnvelope envelope;
    if (Status checked = local_transport_http::check_outside_arguments(command, args); !checked) {
      envelope.body = {{"error", checked.error().message}, {"ok", false}};
    } else {
      envelope = local_transport_http::invoke_transport_command(command, args);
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
  providers.retry_scan_skip = [](std::int64_t id) { return local_library::commands::local_library_retry_scan_skip(id); };
  providers.retry_all_scan_skips = [] { return local_library::commands::local_library_retry_all_scan_skips(); };
  providers.evict_enrichment_covers = [](bool dry_run) -> Result<nlohmann::json> {
    auto evicted = external_covers::evict_enrichment_covers_sync(dry_run);
    if (!evicted) return std::move(evicted).error();
    const auto value = nlohmann::json::parse(external_covers::evict_result_json(*evicted), nullptr, false);
    if (value.is_discarded()) return nlohmann::json{{"error", "evict result is not JSON"}, {"success", false}};
    return value;
  };
  remote_proxy::install_catalog_health_providers(providers, runtime);
}

}  // namespace corvane::app::local_transport
