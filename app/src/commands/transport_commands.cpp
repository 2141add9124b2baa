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

// Reads `rendererId`, then runs `operation` on a thread of its own and answers its outcome:
// null or the value on success, the error text otherwise.
template <typename Operation>
void run_renderer_command(CommandInvocation& invocation, std::string_view thread, Operation operation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, thread, [state, renderer_id = std::move(renderer_id), operation = std::move(operation),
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

void set_next_uri(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  corvane::commands::SetNextUriRequest request;
  ArgReader args(invocation);
  args.required("rendererId", request.renderer_id)
      .required("uri", request.uri)
      .required("title", request.title)
      .required("artist", request.artist)
      .required("album", request.album)
      .required("formatId", request.format_id)
      .required("durationSecs", request.duration_secs)
      .optional("artUrl", request.art_url)
      .optional("sampleRate", request.sample_rate)
      .optional("bitDepth", request.bit_depth)
      .optional("channelCount", request.channel_count)
      .optional("fileSize", request.file_size);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "set-next-uri", [state, request = std::move(request), answer = invocation.answer] {
    answer_status(answer, corvane::commands::set_next_uri(state, request));
  });
}

void seek(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  std::uint32_t seconds = 0;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("seconds", seconds);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "seek", [state, renderer_id = std::move(renderer_id), seconds, answer = invocation.answer] {
    answer_status(answer, corvane::commands::seek(state, renderer_id, seconds));
  });
}

void stop(CommandInvocation& invocation) {
  run_renderer_command(invocation, "stop", [](const auto& state, const std::string& id) {
    return corvane::commands::stop(state, id);
  });
}

void pause(CommandInvocation& invocation) {
  run_renderer_command(invocation, "pause", [](const auto& state, const std::string& id) {
    return corvane::commands::pause(state, id);
  });
}

void play(CommandInvocation& invocation) {
  run_renderer_command(invocation, "play", [](const auto& state, const std::string& id) {
    return corvane::commands::play(state, id);
  });
}

void clear_next_uri(CommandInvocation& invocation) {
  run_renderer_command(invocation, "clear-next-uri", [](const auto& state, const std::string& id) {
    return corvane::commands::clear_next_uri(state, id);
  });
}

void get_volume(CommandInvocation& invocation) {
  run_renderer_command(invocation, "get-volume", [](const auto& state, const std::string& id) {
    return corvane::commands::get_volume(state, id);
  });
}

void get_transport_info(CommandInvocation& invocation) {
  run_renderer_command(invocation, "transport-info", [](const auto& state, const std::string& id) {
    return corvane::commands::get_transport_info(state, id);
  });
}

void set_uri(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  std::string uri;
  std::string metadata;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("uri", uri).required("metadata", metadata);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "set-uri", [state, renderer_id = std::move(renderer_id), uri = std::move(uri),
                                metadata = std::move(metadata), answer = invocation.answer] {
    answer_status(answer, corvane::commands::set_uri(state, renderer_id, uri, metadata));
  });
}

void set_volume(CommandInvocation& invocation) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  std::string renderer_id;
  std::uint8_t volume = 0;
  ArgReader args(invocation);
  args.required("rendererId", renderer_id).required("volume", volume);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  corvane::commands::set_volume(state, renderer_id, volume);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
