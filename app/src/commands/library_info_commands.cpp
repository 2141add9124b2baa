// The catalogue's version and change diff, the build's library feature flags and the library's
// health answer, each in the library command frame on the blocking pool.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/commands/catalog_info_commands.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::commands {
namespace {

namespace info = local_library::commands;

template <typename Work>
void run_json_body(CommandInvocation& invocation, Work work) {
  run_library_body(invocation, [work = std::move(work)]() -> Result<LibraryReply> {
    Result<nlohmann::json> reply = work();
    if (!reply) return std::move(reply).error();
    return LibraryReply(*reply);
  });
}

}  // namespace

void local_library_get_version(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_body(invocation, [core = invocation.context.library->core] { return info::local_library_get_version(*core); });
}

void local_library_get_diff(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_body(invocation, [core = invocation.context.library->core, since = args.find<std::int64_t>("sinceVersion")] {
    return info::local_library_get_diff(*core, since);
  });
}

void local_library_get_capabilities(CommandInvocation& invocation, const CommandArgs&) {
  run_json_body(invocation, [] { return Result<nlohmann::json>(info::local_library_get_capabilities()); });
}

void local_library_get_health_status(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_body(invocation,
                [core = invocation.context.library->core] { return info::local_library_get_health_status(*core); });
}

}  // namespace corvane::app::commands
