// The catalogue read commands: arguments decoded by the arm, each read run in the library
// command frame on the blocking pool; the album wall and the statistics run their coalesced,
// time-limited read as a task of its own and answer from it, so that no thread waits on
// another request's read.

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "common/runtime.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/contracts.hpp"
#include "local_library/library_runtime.hpp"

namespace corvane::app::commands {
namespace {

namespace reads = local_library::commands;
using ListParams = std::optional<local_library::contracts::LocalLibraryListParams>;
using Core = local_core_adapter::LocalCoreHandle;

void answer_result(const AnswerChannel& answer, const Result<nlohmann::json>& reply) {
  if (reply) {
    answer.resolve(*reply);
  } else {
    answer.reject(reply.error().message);
  }
}

// Runs `work` on the library's engine handle.
template <typename Work>
void run_read(CommandInvocation& invocation, Work work) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, work = std::move(work)]() -> Result<LibraryReply> {
        Result<nlohmann::json> reply = work(*core);
        if (!reply) return std::move(reply).error();
        return LibraryReply(*reply);
      },
      lines_written_by_body());
}

// `params`: absent or null gives no parameters; anything else must decode.
Result<ListParams> list_params(const CommandInvocation& invocation) {
  const auto found = invocation.args.find("params");
  auto decoded = local_library::contracts::decode_list_params(found == invocation.args.end() ? nullptr : &*found);
  if (!decoded) return Error(invalid_args_text("params", invocation.name, decoded.error().message));
  return *decoded;
}

template <typename Read>
void list_command(CommandInvocation& invocation, Read read) {
  auto params = list_params(invocation);
  if (!params) return invocation.answer.reject(params.error().message);
  run_read(invocation, [params = std::move(*params), read](Core& core) { return read(core, params); });
}

template <typename Read>
void id_command(CommandInvocation& invocation, std::string_view key, Read read) {
  auto id = required_arg<std::string>(invocation, key);
  if (!id) return invocation.answer.reject(id.error().message);
  run_read(invocation, [id = std::move(*id), read](Core& core) { return read(core, id); });
}

}  // namespace

void local_library_get_albums(CommandInvocation& invocation) {
  auto params = list_params(invocation);
  if (!params) return invocation.answer.reject(params.error().message);
  auto answer = std::make_shared<AnswerChannel>(invocation.answer);
  if (!invocation.context.runtime) return answer->reject("runtime not available");
  if (!invocation.context.library) return answer->reject("library unavailable");
  reads::local_library_get_albums(invocation.context.library, *invocation.context.runtime, std::move(*params),
                                  [answer](Result<nlohmann::json> reply) { answer_result(*answer, reply); });
}

void local_library_get_stats(CommandInvocation& invocation) {
  auto answer = std::make_shared<AnswerChannel>(invocation.answer);
  if (!invocation.context.runtime) return answer->reject("runtime not available");
  if (!invocation.context.library) return answer->reject("library unavailable");
  const auto& library = *invocation.context.library;
  reads::local_library_get_stats(library.core, library.read_flights, *invocation.context.runtime,
                                 [answer](Result<nlohmann::json> reply) { answer_result(*answer, reply); });
}

void local_library_get_album(CommandInvocation& invocation) {
  id_command(invocation, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_album(core, id); });
}

void local_library_get_track(CommandInvocation& invocation) {
  id_command(invocation, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_track(core, id); });
}

void local_library_get_artist(CommandInvocation& invocation) {
  id_command(invocation, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_artist(core, id); });
}

void local_library_get_source_summary(CommandInvocation& invocation) {
  id_command(invocation, "sourceId",
             [](Core& core, const std::string& id) { return reads::local_library_get_source_summary(core, id); });
}

void local_library_get_tracks(CommandInvocation& invocation) {
  list_command(invocation, [](Core& core, const ListParams& params) {
    return reads::local_library_get_tracks(core, params);
  });
}

void local_library_get_artists(CommandInvocation& invocation) {
  list_command(invocation, [](Core& core, const ListParams& params) {
    return reads::local_library_get_artists(core, params);
  });
}

void local_library_get_labels(CommandInvocation& invocation) {
  list_command(invocation, [](Core& core, const ListParams& params) {
    return reads::local_library_get_labels(core, params);
  });
}

void local_library_get_composers(CommandInvocation& invocation) {
  list_command(invocation, [](Core& core, const ListParams& params) {
    return reads::local_library_get_composers(core, params);
  });
}

void local_library_get_cover_stats(CommandInvocation& invocation) {
  run_read(invocation, [](Core& core) { return reads::local_library_get_cover_stats(core); });
}

void local_library_search(CommandInvocation& invocation) {
  auto raw = required_arg<nlohmann::json>(invocation, "params");
  if (!raw) return invocation.answer.reject(raw.error().message);
  auto params = local_library::contracts::decode_search_params(*raw);
  if (!params) return invocation.answer.reject(invalid_args_text("params", invocation.name, params.error().message));
  run_read(invocation, [params = std::move(*params)](Core& core) {
    return reads::local_library_search(core, params);
  });
}

void local_library_list_directory(CommandInvocation& invocation) {
  auto path = required_arg<std::string>(invocation, "path");
  if (!path) return invocation.answer.reject(path.error().message);
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, path = std::move(*path)]() -> Result<LibraryReply> {
        auto listing = reads::local_library_list_directory(*core, path);
        if (!listing) return std::move(listing).error();
        return LibraryReply::from_json_text(std::move(*listing));
      },
      lines_written_by_body());
}

}  // namespace corvane::app::commands
