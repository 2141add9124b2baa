#include "service_control/daemon_verify.hpp"

#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::service_agent {
namespace {

constexpr std::string_view kDaemonVerifyTarget = "corvane_connector_core::daemon_manager";

bool service_reports_tunnel(const ipc::ServiceClient& client, std::chrono::milliseconds query_limit) {
  auto reply = client.query("status", query_limit);
  if (!reply) {
    if (reply.error().message.find("timed out") != std::string::npos) {
      CORVANE_LOG_DEBUG(kDaemonVerifyTarget, "[verify_daemon] IPC query timed out");
    } else {
      CORVANE_LOG_DEBUG(kDaemonVerifyTarget, "[verify_daemon] IPC query failed: {}", reply.error().message);
    }
    return false;
  }
  const auto& value = reply.value();
  if (!value.is_object()) return false;
  const auto active = value.find("tunnel_active");
  return active != value.end() && *active == true;
}

}  // namespace

DaemonInstallationReport verify_daemon_installation(platform::service_manager::ServiceManager& services,
                                                    const ipc::ServiceClient& client,
                                                    const std::function<bool()>& app_tunnel_has_url,
                                                    std::chrono::milliseconds query_limit) {
  const DaemonStatus status = get_daemon_status(services);
  DaemonInstallationReport report;
  report.plist_exists = status.installed;
  report.daemon_running = status.running;
  const bool app_tunnel = app_tunnel_has_url && app_tunnel_has_url();
  const bool service_tunnel = status.running && service_reports_tunnel(client, query_limit);
  report.tunnel_url_registered = app_tunnel || service_tunnel;
  report.in_app_tunnel = !status.running && app_tunnel;
  if (report.plist_exists && !report.daemon_running && !app_tunnel && !service_tunnel) {
    report.error = std::string(kInstalledNotRunningText);
  }
  return report;
}

std::string installation_report_json(const DaemonInstallationReport& report) {
  nlohmann::json value;  // keys come out sorted
  value["daemon_running"] = report.daemon_running;
  value["error"] = report.error ? nlohmann::json(*report.error) : nlohmann::json(nullptr);
  value["in_app_tunnel"] = report.in_app_tunnel;
  value["plist_exists"] = report.plist_exists;
  value["tunnel_url_registered"] = report.tunnel_url_registered;
  value["update_available"] = false;
  value["update_version"] = nullptr;
  return value.dump();
}

}  // namespace corvane::service_agent
