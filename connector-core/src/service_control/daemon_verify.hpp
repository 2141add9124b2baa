#pragma once
// The settings screen's check of the background service: its files on disk, whether it runs,
// and who serves remote access (the service's tunnel, asked over its socket within a time
// limit, or the application's own).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/service_manager.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::service_agent {

inline constexpr std::string_view kInstalledNotRunningText = "Background service is installed but not running";
inline constexpr std::chrono::seconds kVerifyQueryLimit{3};

struct DaemonInstallationReport {
  bool daemon_running = false;
  std::optional<std::string> error;
  bool in_app_tunnel = false;
  bool plist_exists = false;
  bool tunnel_url_registered = false;
};

// `app_tunnel_has_url` is asked after the service's status is read and before the service is
// queried; the service is asked "status" over `client` only while it runs. Never fails: a
// silent or broken socket only means the service reported no tunnel.
DaemonInstallationReport verify_daemon_installation(platform::service_manager::ServiceManager& services,
                                                    const ipc::ServiceClient& client,
                                                    const std::function<bool()>& app_tunnel_has_url,
                                                    std::chrono::milliseconds query_limit = kVerifyQueryLimit);

// Keys in alphabetical order, with "update_available" false and "update_version" null.
std::string installation_report_json(const DaemonInstallationReport& report);

}  // namespace corvane::service_agent
