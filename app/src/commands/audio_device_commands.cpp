// The audio-device and exclusive-engine commands: list and switch the computer's outputs, hold
// a device, set its rate, read its formats, and drive the exclusive engine.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "command_args.hpp"
#include "common/runtime.hpp"
#include "commands/command_bodies.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/device_formats.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/hog_mode.hpp"
#include "logging/logging.hpp"
#include "playback/local_native_playback.hpp"
#include "transport/local_ownership.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kAudioDeviceCommandsTarget = "corvane_connector::commands";
constexpr auto kExclusivePlayBudget = std::chrono::seconds(8);

// The exclusive engine of the invoking program; rejects the command when it has no state.
local_output::ExclusiveAudioEngine* invoking_engine(CommandInvocation& invocation) {
  if (!invocation.context.state) {
    invocation.answer.reject(kNoStateText);
    return nullptr;
  }
  return &local_output::exclusive_engine_of(*invocation.context.state);
}

}  // namespace

void exclusive_get_state(CommandInvocation& invocation, const CommandArgs&) {
  if (auto* engine = invoking_engine(invocation)) invocation.answer.resolve(local_output::to_json(engine->get_state()));
}

void exclusive_stop(CommandInvocation& invocation, const CommandArgs&) {
  if (auto* engine = invoking_engine(invocation)) answer_status(invocation.answer, engine->stop());
}

void exclusive_pause(CommandInvocation& invocation, const CommandArgs&) {
  if (auto* engine = invoking_engine(invocation)) answer_status(invocation.answer, engine->pause());
}

void exclusive_resume(CommandInvocation& invocation, const CommandArgs&) {
  if (auto* engine = invoking_engine(invocation)) answer_status(invocation.answer, engine->resume());
}

void set_device_sample_rate(CommandInvocation& invocation, const CommandArgs& args) {
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  answer_status(invocation.answer, audio_devices::set_device_sample_rate(*engine, args.get<std::string>("deviceId"),
                                                                         args.get<double>("sampleRate")));
}

void set_exclusive_mode(CommandInvocation& invocation, const CommandArgs& args) {
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  answer_status(invocation.answer,
                audio_devices::set_exclusive_mode(*engine, args.get<std::string>("deviceId"), args.get<bool>("enable")));
}

void get_device_hardware_formats(CommandInvocation& invocation, const CommandArgs& args) {
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  auto info = audio_devices::get_device_hardware_formats(engine->outputs(), args.get<std::string>("deviceId"));
  if (!info) return invocation.answer.reject(info.error().message);
  invocation.answer.resolve(audio_devices::to_json(*info));
}

void restore_default_audio_output(CommandInvocation& invocation, const CommandArgs&) {
  if (auto* engine = invoking_engine(invocation)) {
    answer_status(invocation.answer, engine->default_output().restore_captured_default());
  }
}

void set_audio_output_device(CommandInvocation& invocation, const CommandArgs& args) {
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  auto& default_output = engine->default_output();
  default_output.capture_live_default_once();
  answer_status(invocation.answer, default_output.set_system_default_output_matched(args.get<std::string>("deviceId"), std::nullopt, false));
}

void get_audio_output_devices(CommandInvocation& invocation, const CommandArgs&) {
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& device : audio_devices::list_output_devices(engine->outputs())) {
    list.push_back(audio_devices::to_json(device));
  }
  invocation.answer.resolve(std::move(list));
}

void exclusive_play(CommandInvocation& invocation, const CommandArgs& args) {
  const std::string device_name = args.get<std::string>("deviceName");
  const std::string url = args.get<std::string>("url");
  const std::uint32_t sample_rate = args.get<std::uint32_t>("sampleRate");
  const std::uint32_t bit_depth = args.get<std::uint32_t>("bitDepth");
  const std::optional<bool> is_dsd = args.find<bool>("isDsd");
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  if (!state || !transport) return invocation.answer.reject(kNoStateText);
  auto runtime = invocation.context.runtime;
  if (!runtime) return invocation.answer.reject("runtime not available");
  // The open runs on the blocking pool; the answer comes within the budget whatever the device
  // does, and a play that completes after the budget is closed again. The play holds the state,
  // and with it the engine, until it is done.
  struct Outcome {
    std::mutex mutex;  // guards result and abandoned
    std::condition_variable done;
    std::optional<Status> result;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  run_on_own_thread(invocation.context.command_threads, "exclusive-play", [=, answer = invocation.answer] {
    runtime->post_blocking(
        [=] {
          corvane::commands::stop_active_network_for_local_ownership(*transport, state);
          auto& engine = local_output::exclusive_engine_of(*state);
          Status played = local_native_playback::play_on_device(engine, state, url, device_name, sample_rate,
                                                                bit_depth, is_dsd.value_or(false));
          std::lock_guard lock(outcome->mutex);
          if (outcome->abandoned) {
            if (played) (void)engine.dispose_session();
            return;
          }
          outcome->result = std::move(played);
          outcome->done.notify_all();
        },
        "exclusive-play-open");
    std::unique_lock lock(outcome->mutex);
    if (!outcome->done.wait_for(lock, kExclusivePlayBudget, [&] { return outcome->result.has_value(); })) {
      outcome->abandoned = true;
      CORVANE_LOG_WARN(kAudioDeviceCommandsTarget, "[ExclusivePlay] open abandoned after the 8 s budget");
      return answer.reject("exclusive_open_timeout: exclusive_play IPC budget exceeded (8s)");
    }
    answer_status(answer, *outcome->result);
  });
}

}  // namespace corvane::app::commands
