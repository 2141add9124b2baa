// The audio-device and exclusive-engine commands: list and switch the computer's outputs, hold
// a device, set its rate, read its formats, and drive the exclusive engine (its play is in
// exclusive_play_command.cpp).

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/device_formats.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/hog_mode.hpp"
#include "transport/monitor_registry.hpp"

namespace corvane::app::commands {
namespace {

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
  auto* engine = invoking_engine(invocation);
  if (!engine) return;
  const Status stopped = engine->stop();
  if (stopped && invocation.context.transport) {
    corvane::commands::end_exclusive_evidence_monitors_after_stop(*invocation.context.transport, invocation.context.state);
  }
  answer_status(invocation.answer, stopped);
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
  auto info = audio_devices::get_device_hardware_formats(engine->outputs(), args.get<std::string>("deviceId"),
                                                         &engine->hog_holds());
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

}  // namespace corvane::app::commands
