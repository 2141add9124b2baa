#include <nlohmann/json.hpp>

#include "auth/auth_process_state.hpp"
#include "commands/command_bodies.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon_verify.hpp"
#include "service_control/headless.hpp"
#include "service_control/service_agent.hpp"
#include "state/app_state_lock.hpp"
#include "state/machine_id.hpp"

namespace corvane::app::commands {
namespace {

using platform::service_manager::ServiceManager;

// The service's manager waits on processes for seconds: never on a worker of the runtime.
void run_service_control(CommandInvocation& invocation, std::string_view thread_name,
                         std::function<void(const AnswerChannel&, ServiceManager&)> work) {
  std::shared_ptr<ServiceManager> services = invocation.context.services;
  if (!services) return invocation.answer.reject(std::string(kNoServiceManagerText));
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, thread_name, [answer = invocation.answer, services = std::move(services), work = std::move(work)] {
    work(answer, *services);
  });
}

// Whether the application's own tunnel holds a URL; a poisoned state lock is taken over, a
// poisoned tunnel lock counts as no URL.
bool app_tunnel_has_url(const std::shared_ptr<app_state_lock::AppStateLock>& state) {
  if (!state) return false;
  auto locked = state->lock();
  if (locked.is_poisoned()) {
    CORVANE_LOG_WARN("corvane_connector::commands", "[verify_daemon] AppState mutex poisoned, recovering");
  }
  app_state_lock::AppStateGuard guard = std::move(locked).into_guard();
  const auto slot = guard->tunnel_url;
  if (!slot) return false;
  auto url = slot->lock();
  return !url.was_poisoned() && url->has_value();
}

}  // namespace

void install_daemon(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "install-daemon",
                      [](const AnswerChannel& answer, ServiceManager& services) { answer_status(answer, service_agent::install_daemon(services)); });
}

void start_daemon(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "start-daemon",
                      [](const AnswerChannel& answer, ServiceManager& services) { answer_status(answer, service_agent::start_daemon(services)); });
}

void stop_daemon(CommandInvocation& invocation, const CommandArgs&) {
  // The stop hands refresh to the service through this program's sign-in state.
  run_service_control(invocation, "stop-daemon",
                      [sign_in = invocation.context.auth_process](const AnswerChannel& answer, ServiceManager& services) {
                        if (!sign_in) return answer.reject("no sign-in state in this context");
                        answer_status(answer,
                                      service_agent::stop_daemon(services, sign_in->service_handoff, *sign_in->service_client));
                      });
}

void uninstall_daemon(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "uninstall-daemon", [sign_in = invocation.context.auth_process](const AnswerChannel& answer, ServiceManager& services) {
    if (!sign_in) return answer.reject("no sign-in state in this context");
    service_agent::uninstall_daemon(services, sign_in->service_handoff, *sign_in->service_client);
    answer.resolve(nullptr);
  });
}

void full_uninstall(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "full-uninstall", [sign_in = invocation.context.auth_process](const AnswerChannel& answer, ServiceManager& services) {
    if (!sign_in) return answer.reject("no sign-in state in this context");
    const Status removed = service_agent::full_uninstall(services, sign_in->service_handoff, *sign_in->service_client);
    if (!removed) return answer.reject(removed.error().message);
    answer.resolve("uninstalled");
  });
}

void check_headless_service_status(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "headless-status", [](const AnswerChannel& answer, ServiceManager& services) {
    answer.resolve_json_text(headless::service_status_json(headless::check_service_status(services)));
  });
}

void start_headless_service(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "headless-start",
                      [](const AnswerChannel& answer, ServiceManager& services) { answer_status(answer, headless::install_launch_agent(services)); });
}

void stop_headless_service(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "headless-stop",
                      [](const AnswerChannel& answer, ServiceManager& services) { answer_status(answer, headless::uninstall_launch_agent(services)); });
}

void get_daemon_status(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "daemon-status", [](const AnswerChannel& answer, ServiceManager& services) {
    answer.resolve_json_text(service_agent::daemon_status_json(service_agent::get_daemon_status(services)));
  });
}

void repair_background_service(CommandInvocation& invocation, const CommandArgs&) {
  run_service_control(invocation, "repair-service", [](const AnswerChannel& answer, ServiceManager& services) {
    answer_status(answer, service_agent::repair_background_service(services));
  });
}

void get_sign_in_service_state(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.services) return invocation.answer.reject(std::string(kNoServiceManagerText));
  invocation.answer.resolve_json_text(
      service_agent::sign_in_service_state_json(service_agent::get_daemon_status(*invocation.context.services)));
}

void get_auth_health(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.auth_process) return invocation.answer.reject("no sign-in state in this context");
  invocation.answer.resolve(auth_health::snapshot(invocation.context.auth_process->health.health).to_event_json());
}

void query_daemon_tunnel_url(CommandInvocation& invocation, const CommandArgs&) {
  // A missing or silent service means no tunnel of its own: null, never an error.
  if (!invocation.context.auth_process) return invocation.answer.resolve(nullptr);
  run_on_own_thread(invocation.context.command_threads, "daemon-tunnel-url",
                    [answer = invocation.answer, client = invocation.context.auth_process->service_client] {
    auto reply = client->query("tunnel_url", std::chrono::seconds(2));
    if (!reply) {
      CORVANE_LOG_DEBUG("corvane_connector::commands", "[query_daemon_tunnel_url] {}", reply.error().message);
      return answer.resolve(nullptr);
    }
    const auto& value = reply.value();
    const auto url = value.is_object() ? value.find("tunnel_url") : value.end();
    answer.resolve(url != value.end() && url->is_string() ? *url : nlohmann::json(nullptr));
  });
}

void verify_daemon_installation(CommandInvocation& invocation, const CommandArgs&) {
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  run_service_control(invocation, "verify-daemon", [state, sign_in = invocation.context.auth_process](
                                                       const AnswerChannel& answer, ServiceManager& services) {
    if (!sign_in) return answer.reject("no sign-in state in this context");
    const auto report = service_agent::verify_daemon_installation(services, *sign_in->service_client,
                                                                  [&state] { return app_tunnel_has_url(state); });
    answer.resolve_json_text(service_agent::installation_report_json(report));
  });
}

void get_machine_id(CommandInvocation& invocation, const CommandArgs&) {
  run_on_own_thread(invocation.context.command_threads, "machine-id",
                    [answer = invocation.answer] { answer.resolve(tunnel::get_machine_id()); });
}

}  // namespace corvane::app::commands
