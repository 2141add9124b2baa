#pragma once
// The background service as the library's catalogue reset reaches it from the application: the
// process the lock file names, its graceful stop, its start through the service manager, the
// wait for its lock file, and the kill of a harness-run service.

#include <memory>

#include "local_library/engine_handle/library_listener.hpp"
#include "platform/service_manager.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::library_service_listener {

// The service is stopped and started through `services`, asked over `client` to shut down
// first; refresh stays with the service (`handoff` raised) while it is stopped.
class ManagedService final : public local_library::ServiceLockFile, public local_library::ServiceProcess {
 public:
  ManagedService(std::shared_ptr<platform::service_manager::ServiceManager> services,
                 std::shared_ptr<daemon::ServiceHandoffDepth> handoff, std::shared_ptr<const ipc::ServiceClient> client)
      : services_(std::move(services)), handoff_(std::move(handoff)), client_(std::move(client)) {}

  std::optional<std::uint32_t> read_service_lockfile_pid() override;
  Result<local_library::GracefulStopOutcome> graceful_stop_service() override;
  Status start_service() override;
  bool wait_for_service_lockfile_alive(std::chrono::milliseconds limit) override;
  bool kill_service(std::uint32_t pid, std::chrono::milliseconds limit) override;
  void remove_service_lockfile_if_pid_dead(std::uint32_t pid) override;

 private:
  const std::shared_ptr<platform::service_manager::ServiceManager> services_;
  const std::shared_ptr<daemon::ServiceHandoffDepth> handoff_;
  const std::shared_ptr<const ipc::ServiceClient> client_;
};

}  // namespace corvane::library_service_listener
