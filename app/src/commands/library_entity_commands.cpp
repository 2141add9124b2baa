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

void local_library_update_artist(CommandInvocation& invocation) {
  entity::UpdateArtistInput input;
  ArgReader reader(invocation);
  reader.required("id", input.id)
      .optional("name", input.name)
      .optional("sortName", input.sort_name)
      .optional("imageUrl", input.image_url)
      .optional("imageSource", input.image_source)
      .optional("enrichmentAttemptedAt", input.enrichment_attempted_at);
  if (reader.error()) return invocation.answer.reject(reader.error()->message);
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body(invocation, [core = invocation.context.library->core, input = std::move(input)] {
    return entity::local_library_update_artist(*core, input);
  });
}

void local_library_delete_album(CommandInvocation& invocation) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(
      invocation, "id",
      [core = invocation.context.library->core, slot = invocation.context.library->mutation_slot](
          const std::string& id) { return entity::local_library_delete_album(*core, *slot, id); });
}

void local_library_remove_source(CommandInvocation& invocation) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(invocation, "id", [core = invocation.context.library->core](const std::string& id) {
    return entity::local_library_remove_source(*core, id);
  });
}

}  // namespace corvane::app::commands
