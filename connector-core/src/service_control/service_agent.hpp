#pragma once
// The background service as a user service: install (copy the executable into the data
// directory, write the unit, load it), start, stop, uninstall, and the status the web view
// shows. The platform's service manager does the starting and stopping.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/service_manager.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::service_agent {

inline constexpr std::string_view kServiceLabel = "com.quentra.corvane.service";
// Anything smaller is a missing or broken copy.
inline constexpr std::uintmax_t kMinimumExecutableBytes = 100'000;

// The one place the installed service lives: the bundle layout in the data directory.
std::filesystem::path installed_service_executable();
std::filesystem::path installed_flag_path();  // "daemon_installed"
// The service's log: its standard output and error.
std::filesystem::path service_log_path();

// The service executable this application ships (beside its own executable, or the build
// tree's service folder), and the launcher likewise.
std::optional<std::filesystem::path> bundled_service_executable();
std::filesystem::path launcher_executable();

// Copies through a temporary file and a rename, mode 0700: a running service keeps its old
// file (writing over a running executable fails with ETXTBSY) and nobody else may run or
// replace the copy.
Status copy_executable_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

bool executable_present(const std::filesystem::path& path);

// The unit of the installed service (label, program, working folder, log, environment).
platform::service_manager::AgentDefinition service_agent_definition();

// The manager a program uses (systemd user unit, else the launcher). The program builds it
// once and hands it to whoever installs, starts or stops the service; tests hand their own.
std::shared_ptr<platform::service_manager::ServiceManager> make_service_manager();

Status install_daemon(platform::service_manager::ServiceManager& services);
Status start_daemon(platform::service_manager::ServiceManager& services);
// Refresh stays with the service (`handoff` raised) until the service is gone; the service is
// first asked over `client` to shut down by itself, once it has started far enough to answer.
// Fails with "service pid={} is still running after the stop" when it outlives the stop.
Status stop_daemon(platform::service_manager::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                   const ipc::ServiceClient& client);
void uninstall_daemon(platform::service_manager::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                      const ipc::ServiceClient& client);
// Uninstalls, then removes the whole data directory ("remove app data: {}" on failure); a
// folder that is not plainly ours is refused.
Status full_uninstall(platform::service_manager::ServiceManager& services, daemon::ServiceHandoffDepth& handoff,
                      const ipc::ServiceClient& client);

struct DaemonStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::uint32_t> pid;
};
DaemonStatus get_daemon_status(platform::service_manager::ServiceManager& services);
// A service is there by some sign: a live pid in "service.lock", or the instance lock held by
// another process.
bool service_already_present();
// {"installed","running","pid","tunnel_url","last_seen"} in that order.
std::string daemon_status_json(const DaemonStatus& status);

// {"daemon_installed","daemon_running","seed_ipc_available","service_unreachable"}.
std::string sign_in_service_state_json(const DaemonStatus& status);

// Not installed: install. Installed: load the unit again, then start when nothing runs.
Status repair_background_service(platform::service_manager::ServiceManager& services);

}  // namespace corvane::service_agent
