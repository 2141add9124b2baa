#include <nlohmann/json.hpp>

#include "commands/command_bodies.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/headless.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::app::commands {
namespace {

// The service's manager waits on processes for seconds: never on a worker of the runtime.
void run_service_control(CommandInvocation& invocation, std::string_view thread_name,
                         std::function<void(const AnswerChannel&)> work) {
  run_on_own_thread(thread_name, [answer = invocation.answer, work = std::move(work)] { work(answer); });
}

}  // namespace

void install_daemon(CommandInvocation& invocation) {
  run_service_control(invocation, "install-daemon",
                      [](const AnswerChannel& answer) { answer_status(answer, service_agent::install_daemon()); });
}

void start_daemon(CommandInvocation& invocation) {
  run_service_control(invocation, "start-daemon",
                      [](const AnswerChannel& answer) { answer_status(answer, service_agent::start_daemon()); });
}

void stop_daemon(CommandInvocation& invocation) {
  run_service_control(invocation, "stop-daemon",
                      [](const AnswerChannel& answer) { answer_status(answer, service_agent::stop_daemon()); });
}

void uninstall_daemon(CommandInvocation& invocation) {
  run_service_control(invocation, "uninstall-daemon", [](const AnswerChannel& answer) {
    service_agent::uninstall_daemon();
    answer.resolve(nullptr);
  });
}

void full_uninstall(CommandInvocation& invocation) {
  run_service_control(invocation, "full-uninstall", [](const AnswerChannel& answer) {
    const Status removed = service_agent::full_uninstall();
    if (!removed) return answer.reject(removed.error().message);
    answer.resolve("uninstalled");
  });
}

void check_headless_service_status(CommandInvocation& invocation) {
  run_service_control(invocation, "headless-status", [](const AnswerChannel& answer) {
    answer.resolve_json_text(headless::service_status_json(headless::check_service_status()));
  });
}

void start_headless_service(CommandInvocation& invocation) {
  run_service_control(invocation, "headless-start",
                      [](const AnswerChannel& answer) { answer_status(answer, headless::install_launch_agent()); });
}

void stop_headless_service(CommandInvocation& invocation) {
  run_service_control(invocation, "headless-stop",
                      [](const AnswerChannel& answer) { answer_status(answer, headless::uninstall_launch_agent()); });
}

void get_daemon_status(CommandInvocation& invocation) {
  run_service_control(invocation, "daemon-status", [](const AnswerChannel& answer) {
    answer.resolve_json_text(service_agent::daemon_status_json(service_agent::get_daemon_status()));
  });
}

void repair_background_service(CommandInvocation& invocation) {
  run_service_control(invocation, "repair-service", [](const AnswerChannel& answer) {
    answer_status(answer, service_agent::repair_background_service());
  });
}

void get_sign_in_service_state(CommandInvocation& invocation) {
  invocation.answer.resolve_json_text(service_agent::sign_in_service_state_json(service_agent::get_daemon_status()));
}

void query_daemon_tunnel_url(CommandInvocation& invocation) {
  run_service_control(invocation, "daemon-tunnel-url", [](const AnswerChannel& answer) {
    auto reply = ipc::query_daemon("tunnel_url");
    if (!reply) return answer.reject(reply.error().message);
    const auto url = reply.value().find("tunnel_url");
    answer.resolve(url != reply.value().end() ? *url : nlohmann::json(nullptr));
  });
}

}  // namespace corvane::app::commands
