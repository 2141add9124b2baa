// The scan-skip commands: a page of unresolved skips, retrying one or all, and walk progress.

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_skip_commands.hpp"

namespace corvane::app::commands {
namespace {

namespace skips = local_library::commands;

}  // namespace

void local_library_list_scan_skips(CommandInvocation& invocation) {
  std::optional<std::uint32_t> limit, offset;
  if (auto error = ArgReader(invocation).optional("limit", limit).optional("offset", offset).error()) {
    return invocation.answer.reject(error->message);
  }
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core, limit, offset] {
    return as_reply(skips::local_library_list_scan_skips(*core, limit, offset));
  });
}

void local_library_retry_scan_skip(CommandInvocation& invocation) {
  std::int64_t skip_id = 0;
  if (auto error = ArgReader(invocation).required("skipId", skip_id).error()) return invocation.answer.reject(error->message);
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core, skip_id] {
    return as_reply(skips::local_library_retry_scan_skip(*core, skip_id));
  });
}

void local_library_retry_all_scan_skips(CommandInvocation& invocation) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core] {
    return as_reply(skips::local_library_retry_all_scan_skips(*core));
  });
}

void local_library_get_scan_walk_progress(CommandInvocation& invocation) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  invocation.answer.resolve_json_text(
      skips::local_library_get_scan_walk_progress(*invocation.context.library->core).dump());
}

}  // namespace corvane::app::commands
