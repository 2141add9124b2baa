#pragma once
// The legacy headless agent: before the background service existed the application could be
// started at login by a user unit of its own (label "com.quentra.corvane.connector", the
// application's executable with "--headless"). Still installed, inspected and removed here;
// enabling remote access removes it before it installs the service.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/service_manager.hpp"

namespace corvane::headless {

inline constexpr std::string_view kLegacyLabel = "com.quentra.corvane.connector";

std::filesystem::path plist_path(platform::service_manager::ServiceManager& services);

struct ServiceStatus {
  bool plist_exists = false;
  bool service_loaded = false;
};
ServiceStatus check_service_status(platform::service_manager::ServiceManager& services);
// {"plist_exists","service_loaded"}.
std::string service_status_json(const ServiceStatus& status);

Status install_launch_agent(platform::service_manager::ServiceManager& services);
Status uninstall_launch_agent(platform::service_manager::ServiceManager& services);

}  // namespace corvane::headless
