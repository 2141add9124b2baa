// The artist edit, the album delete and the source removal: arguments decoded by the arm, each
// body on the blocking pool writing its own frame lines and answering JSON text.

#include <string>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/commands/catalog_entity_commands.hpp"

namespace corvane::app::commands {
namespace {

namespace entity = local_library::commands;

template <typename Work>
void run_text_body(CommandInvocation& invocation, Work work) {
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [work = std::move(work)]() -> Result<LibraryReply> {
        Result<std::string> reply = work();
        if (!reply) return std::move(reply).error();
        return LibraryReply::from_json_text(std::move(*reply));
      },
      options);
}

template <typename Work>
void id_body(CommandInvocation& invocation, Work work) {
  auto id = required_arg<std::string>(invocation, "id");
  if (!id) return invocation.answer.reject(id.error().message);
  run_text_body(invocation, [id = std::move(*id), work] { return work(id); });
}

}  // namespace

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
  run_text_body(invocation, [input = std::move(input)] { return entity::local_library_update_artist(input); });
}

void local_library_delete_album(CommandInvocation& invocation) {
  id_body(invocation, [](const std::string& id) { return entity::local_library_delete_album(id); });
}

void local_library_remove_source(CommandInvocation& invocation) {
  id_body(invocation, [](const std::string& id) { return entity::local_library_remove_source(id); });
}

}  // namespace corvane::app::commands
