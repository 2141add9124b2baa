// The scan-skip commands: a page of unresolved skips, retrying one or all, and walk progress.

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_orchestration/scan_skip_commands.hpp"

namespace corvane::app::commands {
namespace {

namespace skips = local_library::commands;

}  // namespace

void local_library_list_scan_skips(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core, limit = args.find<std::uint32_t>("limit"),
                                offset = args.find<std::uint32_t>("offset")] {
    return as_reply(skips::local_library_list_scan_skips(*core, limit, offset));
  });
}

void local_library_retry_scan_skip(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core, skip_id = args.get<std::int64_t>("skipId")] {
    return as_reply(skips::local_library_retry_scan_skip(*core, skip_id));
  });
}

void local_library_retry_all_scan_skips(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core] {
    return as_reply(skips::local_library_retry_all_scan_skips(*core));
  });
}

void local_library_get_scan_walk_progress(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  invocation.answer.resolve_json_text(
      skips::local_library_get_scan_walk_progress(*invocation.context.library->core).dump());
}

}  // namespace corvane::app::commands
