#include "state/app_state_lock.hpp"
#include "commands/command_bodies.hpp"
#include "commands/environment.hpp"
#include "ipc/event_pipe.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"

namespace corvane::app::commands {

void diagnostic_log_js(CommandInvocation& invocation, const CommandArgs& args) {
  const std::string& level = args.get<std::string>("level");
  const std::string& category = args.get<std::string>("category");
  const std::string& message = args.get<std::string>("message");
  const std::optional<nlohmann::json> data = args.find<nlohmann::json>("data");
  if (invocation.context.state) {
    invocation.context.state->part<diagnostic_log::event_pipe::EventPipeLiveness>().log_from_js(level, category,
                                                                                                message, data);
  } else {
    diagnostic_log::event_pipe::write_js_entry(level, category, message, data);
  }
  invocation.answer.resolve(nullptr);
}

void is_local_file_server_healthy(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.resolve(false);
  invocation.answer.resolve(proxy::is_local_file_server_healthy(*proxy::runtime_of(*invocation.context.state).bound_port));
}

void get_environment(CommandInvocation& invocation, const CommandArgs&) {
  invocation.answer.resolve(corvane::commands::resolve_environment());
}

void get_proxy_port(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.resolve(0);
  proxy::sync_app_state_proxy_port(*invocation.context.state);
  if (const std::uint16_t bound = proxy::runtime_of(*invocation.context.state).bound_port->get(); bound != 0) {
    return invocation.answer.resolve(bound);
  }
  std::uint16_t advertised = 0;
  {
    auto locked = invocation.context.state->lock();
    if (!locked) return invocation.answer.reject(locked.error().message);
    advertised = (*locked)->proxy_port;
  }
  invocation.answer.resolve(advertised);
}

}  // namespace corvane::app::commands
