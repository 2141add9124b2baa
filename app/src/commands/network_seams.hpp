#pragma once
// The neighbours of the network commands that live in other areas of the application: the
// local transport dispatcher (remote access), adding a renderer by address (renderer
// probing), the instance guard's reclaim of the proxy's canonical port, and the discovery
// context of the running process. Each is a named slot; an empty slot answers a clear error
// and never a made-up success.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "discovery/discovery_cycle.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::app::network_seams {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct Seams {
  // local_transport_http::dispatch: one transport command by name with its JSON arguments.
  std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& args)> dispatch;
  // upnp::probe_device_ip: the renderer at a (checked) IPv4 address, added to the registry.
  std::function<Result<std::string>(const SharedState& state, const std::string& address)> probe_device_ip;
  // Transport-path records of the bridge (tier 3).
  std::function<void(std::string_view command)> emit_transport_path_used;
  std::function<void(std::string_view command, std::string_view error)> emit_transport_command_failed;
};

inline constexpr std::string_view kDispatchUnavailable =
    "local transport dispatcher is not available in this build: unsupported local transport command {}";
inline constexpr std::string_view kManualAddUnavailable =
    "adding a renderer by address is not available in this build (no device probe for {})";

void install(Seams seams);
// Fills only the manual-add slot, keeping the others.
void install_probe_device_ip(decltype(Seams::probe_device_ip) probe);
// Fills only the transport slots (dispatcher and the bridge's path records), keeping the others.
void install_transport_dispatch(decltype(Seams::dispatch) dispatch,
                                decltype(Seams::emit_transport_path_used) path_used,
                                decltype(Seams::emit_transport_command_failed) command_failed);

Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args);
Result<std::string> probe_device_ip(const SharedState& state, const std::string& address);
void emit_transport_path_used(std::string_view command);
void emit_transport_command_failed(std::string_view command, std::string_view error);

// The instance guard on the canonical port (a silent GUI copy of ours is ended; nothing else is
// touched); other ports are left alone.
Status reclaim_canonical_proxy_port(pid_t self, std::uint16_t port);

void set_discovery_context(upnp::DiscoveryContext context);
std::optional<upnp::DiscoveryContext> discovery_context();

}  // namespace corvane::app::network_seams
