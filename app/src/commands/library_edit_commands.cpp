// The library's edit and folder commands: track and album edits, album removal and re-read,
// clearing a source, the library folder list and the registration of a local file for the
// web view's own player. Each body runs on the blocking pool and answers once.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "common/runtime.hpp"
#include "local_library/commands/album_edit_commands.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/library_paths_command.hpp"
#include "local_library/sources/source_access_commands.hpp"
#include "local_library/upkeep/library_health.hpp"
#include "neighbour_hooks.hpp"
#include "playback/register_file_url.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::commands {
namespace {

namespace edits = local_library::commands;

// A body without frame lines answering a JSON value.
template <typename Work>
void run_untracked(CommandInvocation& invocation, Work work) {
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(invocation, std::move(work), options);
}

}  // namespace

void local_library_update_track(CommandInvocation& invocation, const CommandArgs& args) {
  edits::UpdateTrackInput input{.id = args.get<std::string>("id"),
                                .title = args.find<std::string>("title"),
                                .track_number = args.find<std::int32_t>("trackNumber"),
                                .disc_number = args.find<std::int32_t>("discNumber"),
                                .year = args.find<std::int32_t>("year"),
                                .lyrics = args.find<std::string>("lyrics"),
                                .lyrics_source = args.find<std::string>("lyricsSource")};
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body(invocation, [core = invocation.context.library->core, input = std::move(input)] {
    return edits::local_library_update_track(*core, input);
  });
}

void local_library_update_album(CommandInvocation& invocation, const CommandArgs& args) {
  edits::UpdateAlbumInput input{.id = args.get<std::string>("id"),
                                .title = args.find<std::string>("title"),
                                .year = args.find<std::int32_t>("year"),
                                .album_artist = args.find<std::string>("albumArtist"),
                                .disc_count = args.find<std::int32_t>("discCount"),
                                .genre = args.find<std::string>("genre"),
                                .cover_path = args.find<std::string>("coverPath"),
                                .cover_bytes_b64 = args.find<std::string>("coverBytesB64"),
                                .cover_mime = args.find<std::string>("coverMime"),
                                .cover_url = args.find<std::string>("coverUrl"),
                                .enrichment_attempted_at = args.find<std::string>("enrichmentAttemptedAt")};
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body(invocation, [core = invocation.context.library->core, input = std::move(input)] {
    return edits::local_library_update_album(*core, input);
  });
}

void local_library_remove_album(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(invocation, args.get<std::string>("id"),
                            [core = invocation.context.library->core, slot = invocation.context.library->mutation_slot](
                                const std::string& id) { return edits::local_library_remove_album(*core, *slot, id); });
}

void local_library_reread_album(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(invocation, args.get<std::string>("id"), [core = invocation.context.library->core](const std::string& id) {
    return edits::local_library_reread_album(*core, id);
  });
}

void local_library_clear_source(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body_for_id(invocation, args.get<std::string>("sourceId"), [core = invocation.context.library->core](const std::string& id) {
    return edits::local_library_clear_source(*core, id);
  });
}

void local_library_cleanup_missing_files(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_json_text_body(invocation,
                     [core = invocation.context.library->core, slot = invocation.context.library->mutation_slot] {
                       return edits::local_library_cleanup_missing_files(*core, *slot);
                     });
}

void retry_local_core_init(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core]() -> Result<LibraryReply> {
        if (auto retried = local_core_adapter::retry_local_core_init(*core); !retried) return std::move(retried).error();
        // The engine came back: check the catalogue again, without holding up the answer.
        local_library::health::run_health_check_async(core);
        return LibraryReply();
      },
      options);
}

void reset_local_db(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core]() -> Result<LibraryReply> {
        if (auto reset = local_core_adapter::reset_local_database(*core); !reset) return std::move(reset).error();
        return LibraryReply();
      },
      options);
}

void set_library_paths(CommandInvocation& invocation, const CommandArgs& args) {
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  if (!state) return invocation.answer.reject("state not available");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [state, list = args.get<std::vector<std::string>>("paths")]() -> Result<LibraryReply> {
        if (auto set = local_library::set_library_paths(*state, list); !set) return std::move(set).error();
        return LibraryReply();
      },
      options);
}

void check_sources_accessible(CommandInvocation& invocation, const CommandArgs& args) {
  run_untracked(invocation, [list = args.get<std::vector<std::string>>("paths")]() -> Result<LibraryReply> {
    return LibraryReply(local_library::source_access::check_sources_accessible(list));
  });
}

void attempt_wake_library_source(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_untracked(invocation, [core = invocation.context.library->core, id = args.get<std::string>("sourceId")]() -> Result<LibraryReply> {
    auto woke = local_library::source_access::attempt_wake_library_source(*core, id);
    if (!woke) return std::move(woke).error();
    return LibraryReply(nlohmann::json(true));
  });
}

void check_source_health(CommandInvocation& invocation, const CommandArgs&) {
  run_untracked(invocation, []() -> Result<LibraryReply> {
    return LibraryReply(local_library::source_access::check_source_health(*hooks::library_source_health_map()));
  });
}

void recheck_fda_permission(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  std::optional<platform::shell::AppHandle> app = invocation.context.app;
  run_untracked(invocation, [app, warned = invocation.context.library->core->warned_folders]() -> Result<LibraryReply> {
    const bool answer = local_library::source_access::recheck_source_access(*warned, [app] {
      if (app) (void)app->emit("fda-permission-granted", "null");
    });
    return LibraryReply(nlohmann::json(answer));
  });
}

void register_file_url(CommandInvocation& invocation, const CommandArgs& args) {
  std::shared_ptr<app_state_lock::AppStateLock> state = invocation.context.state;
  if (!state) return invocation.answer.reject("state not available");
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [state, core = invocation.context.library->core, path = args.get<std::string>("filePath")]() -> Result<LibraryReply> {
        auto url = playback::register_file_url(*state, *core, path);
        if (!url) return std::move(url).error();
        return LibraryReply(nlohmann::json(*url));
      },
      options);
}

}  // namespace corvane::app::commands
