// The page's retry of every enrichment that gave up: terminal marks cleared and the cleared
// albums and artists queued again for the enrichment worker.

#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/enrichment/progress.hpp"

namespace corvane::app::commands {

void local_library_retry_all_enrichment_failures(CommandInvocation& invocation, const CommandArgs&) {
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core]() -> Result<LibraryReply> {
        auto reply = local_library::enrichment::retry_all_enrichment_failures(*core);
        if (!reply) return std::move(reply).error();
        return LibraryReply(*reply);
      },
      options);
}

}  // namespace corvane::app::commands
