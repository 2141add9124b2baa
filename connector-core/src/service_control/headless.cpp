#include "service_control/headless.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::headless {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::headless";

}  // namespace

std::filesystem::path plist_path(platform::service_manager::ServiceManager& services) {
  return services.agent_file_path(kLegacyLabel);
}

ServiceStatus check_service_status(platform::service_manager::ServiceManager& services) {
  std::error_code error;
  ServiceStatus status;
  status.plist_exists = std::filesystem::exists(std::filesystem::symlink_status(plist_path(services), error));
  status.service_loaded = services.is_loaded(kLegacyLabel);
  return status;
}

std::string service_status_json(const ServiceStatus& status) {
  nlohmann::ordered_json value;
  value["plist_exists"] = status.plist_exists;
  value["service_loaded"] = status.service_loaded;
  return value.dump();
}

Status install_launch_agent(platform::service_manager::ServiceManager& services) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  const auto path = plist_path(services);
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) return made;
  platform::service_manager::AgentDefinition agent;
  agent.label = std::string(kLegacyLabel);
  agent.program = executable;
  agent.arguments = {"--headless"};
  agent.log_path = service_agent::service_log_path();
  agent.restart_on_failure = false;
  if (Status written = fs::write_file_atomic(path, services.agent_file_text(agent), fs::FileMode::Private); !written) {
    return fail(fmt::format("write plist: {}", written.error().message));
  }
  CORVANE_LOG_INFO(kTarget, "[LaunchAgent] wrote {}", path.string());
  if (Status loaded = services.load(path); !loaded) return fail(fmt::format("service manager load: {}", loaded.error().message));
  CORVANE_LOG_INFO(kTarget, "[LaunchAgent] loaded successfully");
  return {};
}

Status uninstall_launch_agent(platform::service_manager::ServiceManager& services) {
  const auto path = plist_path(services);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return {};
  services.unload(path);
  if (!std::filesystem::remove(path, error) && error) return fail(fmt::format("remove plist: {}", error.message()));
  CORVANE_LOG_INFO(kTarget, "[LaunchAgent] uninstalled");
  return {};
}

}  // namespace corvane::headless
