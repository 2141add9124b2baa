#include <thread>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/thread_name.hpp"
#include "playback/play_local_file.hpp"
#include "playback/play_uri.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kNoStateText = "state not managed: AppStateLock";

// A play waits for the renderer for many seconds: it gets a thread of its own instead of a
// worker of the runtime or a slot of its blocking pool.
void run_play(std::string_view thread_name, std::function<void()> work) {
  std::thread([name = std::string(thread_name), work = std::move(work)] {
    thread_name::set_current(name);
    work();
  }).detach();
}

}  // namespace

void play_uri(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  corvane::commands::PlayUriRequest request;
  ArgReader args(invocation);
  args.required("rendererId", request.renderer_id)
      .required("uri", request.uri)
      .required("title", request.title)
      .required("artist", request.artist)
      .required("album", request.album)
      .required("formatId", request.format_id)
      .required("durationSecs", request.duration_secs)
      .optional("artUrl", request.art_url)
      .optional("startSeconds", request.start_seconds);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  run_play("play-uri", [state, request = std::move(request), answer = invocation.answer] {
    const Status played = corvane::commands::play_uri(state, request);
    if (played) {
      answer.resolve(nullptr);
    } else {
      answer.reject(played.error().message);
    }
  });
}

void play_local_file(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  corvane::commands::PlayLocalFileRequest request;
  ArgReader args(invocation);
  args.required("filePath", request.file_path)
      .required("rendererId", request.renderer_id)
      .required("title", request.title)
      .required("artist", request.artist)
      .required("album", request.album)
      .required("durationSecs", request.duration_secs)
      .optional("artworkId", request.artwork_id)
      .optional("sampleRate", request.sample_rate)
      .optional("bitDepth", request.bit_depth)
      .optional("channelCount", request.channel_count)
      .optional("fileSize", request.file_size);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  corvane::commands::PlayLocalFileContext context;
  if (invocation.context.app) {
    context.emit = [app = *invocation.context.app](std::string_view event, std::string payload) {
      (void)app.emit(event, payload);
    };
  }
  run_play("play-local-file", [state, request = std::move(request), context = std::move(context),
                               answer = invocation.answer] {
    auto played = corvane::commands::play_local_file_impl(state, request, context);
    if (!played) return answer.reject(played.error().message);
    auto text = play_result::to_json_text(*played);
    if (!text) return answer.reject(text.error().message);
    answer.resolve_json_text(std::move(*text));
  });
}

}  // namespace corvane::app::commands
