#include "commands/network_seams.hpp"

#include <mutex>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "service_control/instance_guard.hpp"

namespace corvane::app::network_seams {
namespace {

constexpr std::string_view kTarget = "corvane_connector::network_seams";

struct Installed {
  std::mutex mutex;  // guards both members
  Seams seams;
  std::optional<upnp::DiscoveryContext> discovery;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

Seams current() {
  std::lock_guard lock(installed().mutex);
  return installed().seams;
}

}  // namespace

void install(Seams seams) {
  std::lock_guard lock(installed().mutex);
  installed().seams = std::move(seams);
}

void install_probe_device_ip(decltype(Seams::probe_device_ip) probe) {
  std::lock_guard lock(installed().mutex);
  installed().seams.probe_device_ip = std::move(probe);
}

void install_transport_dispatch(decltype(Seams::dispatch) dispatch,
                                decltype(Seams::emit_transport_path_used) path_used,
                                decltype(Seams::emit_transport_command_failed) command_failed) {
  std::lock_guard lock(installed().mutex);
  installed().seams.dispatch = std::move(dispatch);
  installed().seams.emit_transport_path_used = std::move(path_used);
  installed().seams.emit_transport_command_failed = std::move(command_failed);
}

Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args) {
  const auto seams = current();
  if (!seams.dispatch) return fail(fmt::format(fmt::runtime(kDispatchUnavailable), command));
  return seams.dispatch(command, args);
}

Result<std::string> probe_device_ip(const SharedState& state, const std::string& address) {
  const auto seams = current();
  if (!seams.probe_device_ip) return fail(fmt::format(fmt::runtime(kManualAddUnavailable), address));
  return seams.probe_device_ip(state, address);
}

void emit_transport_path_used(std::string_view command) {
  const auto seams = current();
  if (seams.emit_transport_path_used) seams.emit_transport_path_used(command);
}

void emit_transport_command_failed(std::string_view command, std::string_view error) {
  const auto seams = current();
  if (seams.emit_transport_command_failed) seams.emit_transport_command_failed(command, error);
}

Status reclaim_canonical_proxy_port(pid_t self, std::uint16_t port) {
  if (port != instance_guard::kCanonicalPort) return {};
  const auto reclaim = instance_guard::reclaim_canonical_proxy_port(static_cast<std::uint32_t>(self));
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] reclaim before rediscovery: {}", instance_guard::outcome_name(reclaim.outcome));
  return {};
}

void set_discovery_context(upnp::DiscoveryContext context) {
  std::lock_guard lock(installed().mutex);
  installed().discovery = std::move(context);
}

std::optional<upnp::DiscoveryContext> discovery_context() {
  std::lock_guard lock(installed().mutex);
  return installed().discovery;
}

}  // namespace corvane::app::network_seams
