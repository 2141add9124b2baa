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

void read_cover_art_batch(CommandInvocation& invocation) {
  auto hashes = required_arg<nlohmann::json>(invocation, "hashes");
  if (!hashes) return invocation.answer.reject(hashes.error().message);
  if (!hashes->is_array()) return invocation.answer.reject(invalid_args_text("hashes", invocation.name, "expected a list"));
  std::vector<std::string> references;
  for (const auto& entry : *hashes) {
    if (!entry.is_string()) {
      return invocation.answer.reject(invalid_args_text("hashes", invocation.name, "expected a list of texts"));
    }
    references.push_back(entry.get<std::string>());
  }
  auto prefer_thumb = optional_arg<bool>(invocation, "preferThumb");
  if (!prefer_thumb) return invocation.answer.reject(prefer_thumb.error().message);
  run_library_body(
      invocation,
      [references = std::move(references), thumb = prefer_thumb->value_or(false)]() -> Result<LibraryReply> {
        return LibraryReply(covers::read_cover_art_batch(references, thumb));
      },
      no_frame_lines());
}

void read_cover_art_for_album(CommandInvocation& invocation) {
  std::string album_id;
  std::optional<bool> prefer_thumb;
  ArgReader args(invocation);
  args.required("albumId", album_id).optional("preferThumb", prefer_thumb);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  run_library_body(
      invocation,
      [album_id = std::move(album_id), thumb = prefer_thumb.value_or(false)]() -> Result<LibraryReply> {
        return cover_or_null(cover_serve::read_cover_art_blocking(album_id, thumb));
      },
      no_frame_lines());
}

void read_cover_art_from_path(CommandInvocation& invocation) {
  auto path = required_arg<std::string>(invocation, "albumPath");
  if (!path) return invocation.answer.reject(path.error().message);
  run_library_body(
      invocation,
      [path = std::move(*path)]() -> Result<LibraryReply> {
        auto cover = covers::read_cover_art_from_path(path);
        if (!cover) return std::move(cover).error();
        return cover_or_null(std::move(*cover));
      },
      no_frame_lines());
}

void local_library_get_artwork_bytes(CommandInvocation& invocation) {
  auto id = required_arg<std::string>(invocation, "artworkId");
  if (!id) return invocation.answer.reject(id.error().message);
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, id = std::move(*id)]() -> Result<LibraryReply> {
        auto bytes = covers::local_library_get_artwork_bytes(*core, id);
        if (!bytes) return std::move(bytes).error();
        return LibraryReply::from_json_text(std::move(*bytes));
      },
      no_frame_lines());
}

}  // namespace corvane::app::commands
