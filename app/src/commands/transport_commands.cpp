#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/background_tasks.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "transport/commands_set_next_uri.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kCommandThreadsTarget = "corvane_connector::commands";

// Runs `operation` for the `rendererId` argument on a thread of its own and answers its outcome:
// null or the value on success, the error text otherwise.
template <typename Operation>
void run_renderer_command(CommandInvocation& invocation, const CommandArgs& args, std::string_view thread,
                          Operation operation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, thread, [state, renderer_id = args.get<std::string>("rendererId"), operation = std::move(operation),
                             answer = invocation.answer] { answer_status(answer, operation(state, renderer_id)); });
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
  if (!state) return invocation.answer.reject(kNoStateText);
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
  run_on_own_thread(threads, "set-next-uri", [state, request = std::move(request), answer = invocation.answer] {
    answer_status(answer, corvane::commands::set_next_uri(state, request));
  });
}

void seek(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "seek", [state, renderer_id = args.get<std::string>("rendererId"),
                                      seconds = args.get<std::uint32_t>("seconds"), answer = invocation.answer] {
    answer_status(answer, corvane::commands::seek(state, renderer_id, seconds));
  });
}

void stop(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "stop", [](const auto& state, const std::string& id) {
    return corvane::commands::stop(state, id);
  });
}

void pause(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "pause", [](const auto& state, const std::string& id) {
    return corvane::commands::pause(state, id);
  });
}

void play(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "play", [](const auto& state, const std::string& id) {
    return corvane::commands::play(state, id);
  });
}

void clear_next_uri(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "clear-next-uri", [](const auto& state, const std::string& id) {
    return corvane::commands::clear_next_uri(state, id);
  });
}

void get_volume(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "get-volume", [](const auto& state, const std::string& id) {
    return corvane::commands::get_volume(state, id);
  });
}

void get_transport_info(CommandInvocation& invocation, const CommandArgs& args) {
  run_renderer_command(invocation, args, "transport-info", [](const auto& state, const std::string& id) {
    return corvane::commands::get_transport_info(state, id);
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
  if (!state) return invocation.answer.reject(kNoStateText);
  corvane::commands::set_volume(state, args.get<std::string>("rendererId"), args.get<std::uint8_t>("volume"));
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
