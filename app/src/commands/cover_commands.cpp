// The cover commands of the page: one cover by reference, and the eviction of covers that only
// the online enrichment supplied.

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "covers/cover_serve.hpp"
#include "covers/external_covers.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::commands {

void read_cover_art(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core, hash = args.get<std::string>("hash"),
       thumb = args.find<bool>("preferThumb").value_or(false)]() -> Result<LibraryReply> {
        auto reply = cover_serve::read_cover_art_blocking(*core, hash, thumb);
        if (!reply) return LibraryReply();
        return LibraryReply::from_json_text(std::move(*reply));
      },
      options);
}

void local_library_evict_enrichment_covers(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core, dry = args.find<bool>("dryRun").value_or(false)]() -> Result<LibraryReply> {
        auto result = external_covers::evict_enrichment_covers_sync(*core, dry);
        if (!result) return std::move(result).error();
        return LibraryReply::from_json_text(external_covers::evict_result_json(*result));
      },
      options);
}

}  // namespace corvane::app::commands
