#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "app_tunnel.hpp"
#include "auth/auth_process_state.hpp"
#include "commands/command_bodies.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/headless.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kRemoteAccessTarget = "corvane_connector::commands";

std::shared_ptr<TunnelChildSlot> tunnel_child_slot_of(const CommandInvocation& invocation) {
  return invocation.context.app ? invocation.context.app->state<TunnelChildSlot>() : nullptr;
}

// Install and start the service, as far as it goes; answers the status it ends in.
service_agent::DaemonStatus bring_up_service(platform::service_manager::ServiceManager& services) {
  (void)headless::uninstall_launch_agent(services);
  if (const Status installed = service_agent::install_daemon(services); !installed) {
    CORVANE_LOG_ERROR(kRemoteAccessTarget, "[auto_enable_remote_access] daemon install failed: {}",
                      installed.error().message);
  } else if (!daemon::wait_for_service_lockfile_alive(daemon::service_start_wait())) {
    if (const Status started = service_agent::start_daemon(services); !started) {
      CORVANE_LOG_WARN(kRemoteAccessTarget, "[auto_enable_remote_access] daemon start: {}", started.error().message);
    }
  }
  service_agent::DaemonStatus status = service_agent::get_daemon_status(services);
  if (status.installed && !status.running && !service_agent::service_already_present()) {
    (void)service_agent::start_daemon(services);
    std::this_thread::sleep_for(daemon::service_start_wait() * 2 / 5);
    status = service_agent::get_daemon_status(services);
  }
  return status;
}

}  // namespace

// The service's bring-up can wait 20 s and more on a service that never comes up; the page
// gets its null after this long and the bring-up goes on (an answer that follows is dropped).
constexpr std::chrono::seconds kRemoteAccessAnswerLimit{8};

struct BringUpDone {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
};

void auto_enable_remote_access(CommandInvocation& invocation, const CommandArgs&) {
  CORVANE_LOG_INFO(kRemoteAccessTarget, "[auto_enable_remote_access] enabling remote access");
  run_on_own_thread(invocation.context.command_threads, "discovery-prime", [] { upnp::prime_discovery_sockets(); });
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  std::shared_ptr<TunnelChildSlot> slot = tunnel_child_slot_of(invocation);
  std::shared_ptr<platform::service_manager::ServiceManager> services = invocation.context.services;
  if (!services) return invocation.answer.reject(std::string(kNoServiceManagerText));
  auto finished = std::make_shared<BringUpDone>();
  run_on_own_thread(invocation.context.command_threads, "remote-access-answer", [answer = invocation.answer, finished] {
    std::unique_lock lock(finished->mutex);
    if (!finished->changed.wait_for(lock, kRemoteAccessAnswerLimit, [&] { return finished->done; })) {
      answer.resolve(nullptr);
    }
  });
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "remote-access-on", [answer = invocation.answer, state, slot, services, finished] {
    struct MarkDone {
      std::shared_ptr<BringUpDone> finished;
      ~MarkDone() {
        {
          std::lock_guard lock(finished->mutex);
          finished->done = true;
        }
        finished->changed.notify_all();
      }
    } mark_done{finished};
    const service_agent::DaemonStatus status = bring_up_service(*services);
    if (status.installed && status.running) {
      CORVANE_LOG_INFO(kRemoteAccessTarget,
                       "[auto_enable_remote_access] daemon running \u2014 tunnel owned by background service");
      return answer.resolve(nullptr);
    }
    if (status.installed) {
      CORVANE_LOG_WARN(kRemoteAccessTarget,
                       "[auto_enable_remote_access] daemon installed but not running \u2014 spawning in-app tunnel");
    }
    if (!state) return answer.reject(std::string(kNoStateText));
    if (!slot) return answer.resolve(nullptr);
    if (const Status enabled = enable_in_app_tunnel(*state, *slot); !enabled) {
      return answer.reject(enabled.error().message);
    }
    answer.resolve(nullptr);
  });
}

void shutdown_remote_access(CommandInvocation& invocation, const CommandArgs&) {
  CORVANE_LOG_INFO(kRemoteAccessTarget, "[shutdown_remote_access] disabling remote access");
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  std::shared_ptr<TunnelChildSlot> slot = tunnel_child_slot_of(invocation);
  std::shared_ptr<platform::service_manager::ServiceManager> services = invocation.context.services;
  if (!services) return invocation.answer.reject(std::string(kNoServiceManagerText));
  std::shared_ptr<auth::AuthProcessState> sign_in = invocation.context.auth_process;
  run_on_own_thread(invocation.context.command_threads, "remote-access-off", [answer = invocation.answer, state, slot, services, sign_in] {
    if (!state) return answer.reject(std::string(kNoStateText));
    if (!sign_in) return answer.reject("no sign-in state in this context");
    TunnelChildSlot no_tunnel;
    if (const Status disabled = disable_in_app_tunnel(*state, slot ? *slot : no_tunnel); !disabled) {
      return answer.reject(disabled.error().message);
    }
    if (const Status stopped = service_agent::stop_daemon(*services, sign_in->service_handoff, *sign_in->service_client);
        !stopped) {
      CORVANE_LOG_WARN(kRemoteAccessTarget, "[shutdown_remote_access] daemon stop: {}", stopped.error().message);
    }
    if (const Status removed = headless::uninstall_launch_agent(*services); !removed) {
      CORVANE_LOG_WARN(kRemoteAccessTarget, "[shutdown_remote_access] uninstall launch agent: {}",
                       removed.error().message);
    }
    answer.resolve(nullptr);
  });
}

void get_tunnel_url(CommandInvocation& invocation, const CommandArgs&) {
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  if (!state) return invocation.answer.reject(std::string(kNoStateText));
  auto url = in_app_tunnel_url(*state);
  if (!url) return invocation.answer.reject(url.error().message);
  invocation.answer.resolve(url->has_value() ? nlohmann::json(**url) : nlohmann::json(nullptr));
}

}  // namespace corvane::app::commands
