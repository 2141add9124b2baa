#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/background_tasks.hpp"
#include "logging/logging.hpp"
#include "playback/playback_areas.hpp"
#include "state/app_state_lock.hpp"
#include "transport/commands_set_next_uri.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kCommandThreadsTarget = "corvane_connector::commands";

// Runs `operation` for the `rendererId` argument, with the context's transport side, play road
// and state, on a thread of its own and answers its outcome: null or the value on success, the
// error text otherwise.
template <typename Operation>
void run_renderer_command(CommandInvocation& invocation, const CommandArgs& args, std::string_view thread,
                          Operation operation) {
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  auto playback = invocation.context.playback;
  if (!state || !transport || !playback) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, thread,
                    [state, transport, playback, renderer_id = args.get<std::string>("rendererId"),
                     operation = std::move(operation), answer = invocation.answer] {
                      answer_status(answer, operation(*transport, *playback, state, renderer_id));
                    });
}

}  // namespace

void run_on_own_thread(const std::weak_ptr<runtime::BackgroundTasks>& threads, std::string_view thread_name,
                       std::function<void()> work) {
  const auto owner = threads.lock();
  if (!owner) return work();
  if (const Status started = owner->spawn(thread_name, std::move(work)); !started) {
    CORVANE_LOG_WARN(kCommandThreadsTarget, "[commands] {} not started: {}", thread_name, started.error().message);
  }
}

void set_next_uri(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto playback = invocation.context.playback;
  if (!state || !playback) return invocation.answer.reject(kNoStateText);
  corvane::commands::SetNextUriRequest request{.renderer_id = args.get<std::string>("rendererId"),
                                               .uri = args.get<std::string>("uri"),
                                               .title = args.get<std::string>("title"),
                                               .artist = args.get<std::string>("artist"),
                                               .album = args.get<std::string>("album"),
                                               .format_id = args.get<std::uint32_t>("formatId"),
                                               .duration_secs = args.get<std::uint32_t>("durationSecs"),
                                               .art_url = args.find<std::string>("artUrl"),
                                               .sample_rate = args.find<std::uint32_t>("sampleRate"),
                                               .bit_depth = args.find<std::uint8_t>("bitDepth"),
                                               .channel_count = args.find<std::uint16_t>("channelCount"),
                                               .file_size = args.find<std::uint64_t>("fileSize")};
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "set-next-uri", [state, playback, request = std::move(request), answer = invocation.answer] {
    answer_status(answer, corvane::commands::set_next_uri(playback->diagnostics(), state, request));
  });
}

void seek(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  auto playback = invocation.context.playback;
  if (!state || !transport || !playback) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "seek", [state, transport, playback, renderer_id = args.get<std::string>("rendererId"),
                                      seconds = args.get<std::uint32_t>("seconds"), answer = invocation.answer] {
    answer_status(answer, corvane::commands::seek(*transport, playback->control_url_network(), state, renderer_id, seconds));
  });
}

void stop(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "stop",
                       [](transport::TransportAreas& transport, playback::PlaybackAreas& playback, const auto& state, const std::string& id) {
    return corvane::commands::stop(transport, playback.control_url_network(), state, id);
  });
}

void pause(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "pause",
                       [](transport::TransportAreas& transport, playback::PlaybackAreas& playback, const auto& state, const std::string& id) {
    return corvane::commands::pause(transport, playback.control_url_network(), state, id);
  });
}

void play(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "play",
                       [](transport::TransportAreas& transport, playback::PlaybackAreas& playback, const auto& state, const std::string& id) {
    return corvane::commands::play(transport, playback.diagnostics(), playback.control_url_network(), state, id);
  });
}

void clear_next_uri(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "clear-next-uri",
                       [](transport::TransportAreas&, playback::PlaybackAreas& playback, const auto& state, const std::string& id) {
    return corvane::commands::clear_next_uri(playback.diagnostics(), state, id);
  });
}

void get_volume(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "get-volume",
                       [](transport::TransportAreas& transport, playback::PlaybackAreas&, const auto& state, const std::string& id) {
    return corvane::commands::get_volume(transport, state, id);
  });
}

void get_transport_info(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "transport-info",
                       [](transport::TransportAreas& transport, playback::PlaybackAreas&, const auto& state, const std::string& id) {
    return corvane::commands::get_transport_info(transport.local_holds(), state, id);
  });
}

void set_uri(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "set-uri", [state, renderer_id = args.get<std::string>("rendererId"),
                                         uri = args.get<std::string>("uri"),
                                         metadata = args.get<std::string>("metadata"), answer = invocation.answer] {
    answer_status(answer, corvane::commands::set_uri(state, renderer_id, uri, metadata));
  });
}

void set_volume(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  if (!state || !transport) return invocation.answer.reject(kNoStateText);
  corvane::commands::set_volume(*transport, state, args.get<std::string>("rendererId"),
                                args.get<std::uint8_t>("volume"));
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
