// The page's cover reads beyond one reference: a batch of references, the cover of one album,
// the cover a library folder carries, and the image of one artwork row. Each runs on the
// blocking pool; a cover that is not found answers null.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "covers/cover_serve.hpp"
#include "local_library/commands/cover_read_commands.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::commands {
namespace {

namespace covers = local_library::commands;

LibraryFrameOptions no_frame_lines() {
  LibraryFrameOptions options;
  options.frame_lines = false;
  return options;
}

LibraryReply cover_or_null(std::optional<std::string> cover) {
  if (!cover) return LibraryReply();
  return LibraryReply::from_json_text(std::move(*cover));
}

}  // namespace

void read_cover_art_batch(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, references = args.get<std::vector<std::string>>("hashes"),
       thumb = args.find<bool>("preferThumb").value_or(false)]() -> Result<LibraryReply> {
        return LibraryReply(covers::read_cover_art_batch(*core, references, thumb));
      },
      no_frame_lines());
}

void read_cover_art_for_album(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, album_id = args.get<std::string>("albumId"),
       thumb = args.find<bool>("preferThumb").value_or(false)]() -> Result<LibraryReply> {
        return cover_or_null(cover_serve::read_cover_art_blocking(*core, album_id, thumb));
      },
      no_frame_lines());
}

void read_cover_art_from_path(CommandInvocation& invocation, const CommandArgs& args) {
  run_library_body(
      invocation,
      [path = args.get<std::string>("albumPath")]() -> Result<LibraryReply> {
        auto cover = covers::read_cover_art_from_path(path);
        if (!cover) return std::move(cover).error();
        return cover_or_null(std::move(*cover));
      },
      no_frame_lines());
}

void local_library_get_artwork_bytes(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, id = args.get<std::string>("artworkId")]() -> Result<LibraryReply> {
        auto bytes = covers::local_library_get_artwork_bytes(*core, id);
        if (!bytes) return std::move(bytes).error();
        return LibraryReply::from_json_text(std::move(*bytes));
      },
      no_frame_lines());
}

}  // namespace corvane::app::commands
