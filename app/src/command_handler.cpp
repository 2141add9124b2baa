#include "command_handler.hpp"

#include <memory>

#include "command_table.hpp"
#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "ipc/event_pipe.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app {
namespace {

void run_async(CommandInvocation invocation, const Command& command) {
  std::shared_ptr<runtime::Runtime> runtime = invocation.context.runtime;
  if (!runtime) {
    invocation.answer.reject("async runtime is not running");
    return;
  }
  auto moved = std::make_shared<CommandInvocation>(std::move(invocation));
  const std::string_view task_name = moved->name;
  runtime->post([moved, &command] { run_command_body(command, *moved); }, task_name);
}

}  // namespace

void run_command_body(const Command& command, CommandInvocation& invocation) {
  Result<CommandArgs> args = decode_command_args(command.args, invocation);
  if (!args) return invocation.answer.reject(args.error().message);
  command.body(invocation, *args);
}

bool invoke_handler(CommandInvocation invocation) {
  const Command* command = find_command(invocation.name);
  if (command == nullptr) return false;
  commands::note_transport_command_for_group(invocation);
  if (command->kind == CommandKind::Sync) {
    run_command_body(*command, invocation);
  } else {
    run_async(std::move(invocation), *command);
  }
  return true;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

void route_command(std::string name, std::string_view args_json, AnswerChannel answer,
                   CommandContext context) {
  if (!command_admitted(name)) {
    answer.reject(not_allowed_text(name));
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (!args_json.empty()) {
    args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  }
  if (!args.is_object()) {
    // The bridge sends an object; anything else cannot carry a command's keys.
    answer.reject("invalid args for command `" + name + "`: arguments are not a JSON object");
    return;
  }
  auto* const pipe =
      context.state ? &context.state->part<diagnostic_log::event_pipe::EventPipeLiveness>() : nullptr;
  auto dispatch = diagnostic_log::event_pipe::with_pipe_liveness(
      pipe, [](CommandInvocation invocation) { return invoke_handler(std::move(invocation)); });
  const std::string kept_name = name;
  const AnswerChannel kept_answer = answer;
  const bool handled = dispatch(CommandInvocation{std::move(name), std::move(args),
                                                  std::move(answer), std::move(context)});
  if (!handled) kept_answer.reject(not_found_text(kept_name));
}

}  // namespace corvane::app
