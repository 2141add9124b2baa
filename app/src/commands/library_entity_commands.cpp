// The artist edit, the album delete and the source removal: arguments decoded by the arm, each
// body on the blocking pool writing its own frame lines and answering JSON text.

#include <string>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/commands/catalog_entity_commands.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::commands {
namespace entity = local_library::commands;

void local_library_update_artist(CommandInvocation& invocation, const CommandArgs& args) {
  entity::UpdateArtistInput input{.id = args.get<std::string>("id"),
                                  .name = args.find<std::string>("name"),
                                  .sort_name = args.find<std::string>("sortName"),
                                  .image_url = args.find<std::string>("imageUrl"),
                                  .image_source = args.find<std::string>("imageSource"),
                                  .enrichment_attempted_at = args.find<std::string>("enrichmentAttemptedAt")};
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body(invocation, [core = invocation.context.library->core, input = std::move(input)] {
    return entity::local_library_update_artist(*core, input);
  });
}

void local_library_delete_album(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(
      invocation, args.get<std::string>("id"),
      [core = invocation.context.library->core, slot = invocation.context.library->mutation_slot](
          const std::string& id) { return entity::local_library_delete_album(*core, *slot, id); });
}

void local_library_remove_source(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(invocation, args.get<std::string>("id"), [core = invocation.context.library->core](const std::string& id) {
    return entity::local_library_remove_source(*core, id);
  });
}

}  // namespace corvane::app::commands
