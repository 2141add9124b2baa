#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "playback/play_local_file.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_areas.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {
void play_uri(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto playback = invocation.context.playback;
  if (!state || !playback) return invocation.answer.reject(kNoStateText);
  corvane::commands::PlayUriRequest request{.renderer_id = args.get<std::string>("rendererId"),
                                            .uri = args.get<std::string>("uri"),
                                            .title = args.get<std::string>("title"),
                                            .artist = args.get<std::string>("artist"),
                                            .album = args.get<std::string>("album"),
                                            .format_id = args.get<std::uint32_t>("formatId"),
                                            .duration_secs = args.get<std::uint32_t>("durationSecs"),
                                            .art_url = args.find<std::string>("artUrl"),
                                            .start_seconds = args.find<std::uint32_t>("startSeconds")};
  // Every road takes this check (the table behind the scheme, the bridge, the relay and the
  // invoke route runs it too): LAN sources and this proxy's own URLs play, a host that is the
  // renderer itself never does.
  if (Status admitted = corvane::commands::admit_play_uri_request(state, request); !admitted) {
    return invocation.answer.reject(admitted.error().message);
  }
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "play-uri", [state, playback, request = std::move(request), answer = invocation.answer] {
    answer_status(answer, corvane::commands::play_uri(*playback, state, request));
  });
}

void play_local_file(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto playback = invocation.context.playback;
  auto transport = invocation.context.transport;
  if (!state || !playback || !transport) return invocation.answer.reject(kNoStateText);
  corvane::commands::PlayLocalFileRequest request{.file_path = args.get<std::string>("filePath"),
                                                  .renderer_id = args.get<std::string>("rendererId"),
                                                  .title = args.get<std::string>("title"),
                                                  .artist = args.get<std::string>("artist"),
                                                  .album = args.get<std::string>("album"),
                                                  .duration_secs = args.get<std::uint32_t>("durationSecs"),
                                                  .artwork_id = args.find<std::string>("artworkId"),
                                                  .sample_rate = args.find<std::uint32_t>("sampleRate"),
                                                  .bit_depth = args.find<std::uint8_t>("bitDepth"),
                                                  .channel_count = args.find<std::uint16_t>("channelCount"),
                                                  .file_size = args.find<std::uint64_t>("fileSize")};
  corvane::commands::PlayLocalFileContext context;
  if (invocation.context.app) {
    context.emit = [app = *invocation.context.app](std::string_view event, std::string payload) {
      (void)app.emit(event, payload);
    };
  }
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "play-local-file", [state, playback, transport, request = std::move(request),
                                                 context = std::move(context), answer = invocation.answer] {
    auto played = corvane::commands::play_local_file_impl(*playback, *transport, state, request, context);
    if (!played) return answer.reject(played.error().message);
    auto text = play_result::to_json_text(*played);
    if (!text) return answer.reject(text.error().message);
    answer.resolve_json_text(std::move(*text));
  });
}

}  // namespace corvane::app::commands
