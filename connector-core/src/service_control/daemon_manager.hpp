#pragma once
// The boot-time check of the installed background service: the installed copy must be this
// application's own build, its unit must name it, and the service manager must have it
// loaded. Another version (older, newer or unreadable) is stopped gracefully and replaced
// inside an instance hand-off. Also the version readers and the move of the older layout (the
// executable directly in the data directory) to the current one.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/service_manager.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::daemon_manager {

// What a version that could not be read reads as; it never equals a real version.
inline constexpr std::string_view kNoVersion = "0.0.0";

// The version in a `--version` output: the first white-space word holding a ".", without
// leading "v" then "V"; standard error is asked when standard output gives none.
std::string parse_version_output(std::string_view standard_output, std::string_view standard_error);

// Runs the executable with "--version" for at most `limit` (a child still running then is
// killed); "0.0.0" on any failure.
std::string read_service_version_sync(const std::filesystem::path& executable,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

// The older layout's executable: "corvane-service" directly in the data directory.
std::filesystem::path legacy_flat_service_executable();

// The flat executable first (unless it reads "0.0.0"), else the current one, else "0.0.0".
std::string read_installed_service_version_from_paths(const std::filesystem::path& flat,
                                                      const std::filesystem::path& current);
std::string read_installed_service_version();

// Whether the user installed the service (its unit, or an older layout's executable): the
// application never installs a login service on its own.
bool service_installed_by_user(platform::service_manager::ServiceManager& services);

// The boot-time check and the layout migration run in two start-up tasks and write the same
// unit: the program holds one of these for its life and both take it, one at a time.
struct ServiceLayoutLock {
  std::mutex mutex;
};

// The boot-time check and replacement; success also when there is nothing to check.
// A replacement raises `handoff` from the old service's stop to the new one's start, runs as the
// program's instance hand-off `instance_handoff`, and asks the old service over `client` to
// shut down by itself first.
Status ensure_daemon_current(ServiceLayoutLock& layout, platform::service_manager::ServiceManager& services,
                             daemon::ServiceHandoffDepth& handoff, instance_liveness::OwnHandoff& instance_handoff,
                             const ipc::ServiceClient& client);

// Moves an installed older layout to the current one; runs once at start, before the
// update-integrity check.
void migrate_legacy_service_layout_if_needed(ServiceLayoutLock& layout,
                                             platform::service_manager::ServiceManager& services);

}  // namespace corvane::daemon_manager
