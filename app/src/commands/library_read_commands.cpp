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
#include "local_library/commands/contracts.hpp"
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

// `params`: absent or null gives no parameters.
ListParams list_params(const CommandArgs& args) {
  return args.find<local_library::contracts::LocalLibraryListParams>("params");
}

template <typename Read>
void list_command(CommandInvocation& invocation, const CommandArgs& args, Read read) {
  run_read(invocation, [params = list_params(args), read](Core& core) { return read(core, params); });
}

template <typename Read>
void id_command(CommandInvocation& invocation, const CommandArgs& args, std::string_view key, Read read) {
  run_read(invocation, [id = args.get<std::string>(key), read](Core& core) { return read(core, id); });
}

}  // namespace

Result<std::any> decode_list_params_arg(const nlohmann::json& value) {
  auto decoded = local_library::contracts::decode_list_params(&value);
  if (!decoded) return std::move(decoded).error();
  return std::any(**decoded);
}

Result<std::any> decode_search_params_arg(const nlohmann::json& value) {
  auto decoded = local_library::contracts::decode_search_params(value);
  if (!decoded) return std::move(decoded).error();
  return std::any(std::move(*decoded));
}

void local_library_get_albums(CommandInvocation& invocation, const CommandArgs& args) {
  auto answer = std::make_shared<AnswerChannel>(invocation.answer);
  if (!invocation.context.runtime) return answer->reject("runtime not available");
  if (!invocation.context.library) return answer->reject("library unavailable");
  reads::local_library_get_albums(invocation.context.library, *invocation.context.runtime, list_params(args),
                                  [answer](Result<nlohmann::json> reply) { answer_result(*answer, reply); });
}

void local_library_get_stats(CommandInvocation& invocation, const CommandArgs&) {
  auto answer = std::make_shared<AnswerChannel>(invocation.answer);
  if (!invocation.context.runtime) return answer->reject("runtime not available");
  if (!invocation.context.library) return answer->reject("library unavailable");
  const auto& library = *invocation.context.library;
  reads::local_library_get_stats(library.core, library.read_flights, *invocation.context.runtime,
                                 [answer](Result<nlohmann::json> reply) { answer_result(*answer, reply); });
}

void local_library_get_album(CommandInvocation& invocation, const CommandArgs& args) {
  id_command(invocation, args, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_album(core, id); });
}

void local_library_get_track(CommandInvocation& invocation, const CommandArgs& args) {
  id_command(invocation, args, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_track(core, id); });
}

void local_library_get_artist(CommandInvocation& invocation, const CommandArgs& args) {
  id_command(invocation, args, "id",
             [](Core& core, const std::string& id) { return reads::local_library_get_artist(core, id); });
}

void local_library_get_source_summary(CommandInvocation& invocation, const CommandArgs& args) {
  id_command(invocation, args, "sourceId",
             [](Core& core, const std::string& id) { return reads::local_library_get_source_summary(core, id); });
}

void local_library_get_tracks(CommandInvocation& invocation, const CommandArgs& args) {
  list_command(invocation, args, [](Core& core, const ListParams& params) {
    return reads::local_library_get_tracks(core, params);
  });
}

void local_library_get_artists(CommandInvocation& invocation, const CommandArgs& args) {
  list_command(invocation, args, [](Core& core, const ListParams& params) {
    return reads::local_library_get_artists(core, params);
  });
}

void local_library_get_labels(CommandInvocation& invocation, const CommandArgs& args) {
  list_command(invocation, args, [](Core& core, const ListParams& params) {
    return reads::local_library_get_labels(core, params);
  });
}

void local_library_get_composers(CommandInvocation& invocation, const CommandArgs& args) {
  list_command(invocation, args, [](Core& core, const ListParams& params) {
    return reads::local_library_get_composers(core, params);
  });
}

void local_library_get_cover_stats(CommandInvocation& invocation, const CommandArgs&) {
  run_read(invocation, [](Core& core) { return reads::local_library_get_cover_stats(core); });
}

void local_library_search(CommandInvocation& invocation, const CommandArgs& args) {
  run_read(invocation, [params = args.get<local_library::contracts::LocalLibrarySearchParams>("params")](Core& core) {
    return reads::local_library_search(core, params);
  });
}

void local_library_list_directory(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, path = args.get<std::string>("path")]() -> Result<LibraryReply> {
        auto listing = reads::local_library_list_directory(*core, path);
        if (!listing) return std::move(listing).error();
        return LibraryReply::from_json_text(std::move(*listing));
      },
      lines_written_by_body());
}

}  // namespace corvane::app::commands
