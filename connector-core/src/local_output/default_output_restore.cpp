#include "local_output/default_output_restore.hpp"

#include <mutex>

#include "local_output/exclusive_audio.hpp"
#include "logging/logging.hpp"

namespace corvane::default_output_restore {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::default_output_restore";

struct Captured {
  std::mutex mutex;  // guards every field
  std::optional<audio_devices::DefaultOutput> capture;
  std::string last_set_uid;  // the default this program chose itself
};

Captured& captured() {
  static Captured instance;
  return instance;
}

}  // namespace

void capture_live_default_once() {
  const auto live = audio_devices::live_default_output();
  if (!live) return;
  auto& state = captured();
  std::lock_guard lock(state.mutex);
  const bool chosen_by_us = !state.last_set_uid.empty() && live->uid == state.last_set_uid;
  if (state.capture && (chosen_by_us || state.capture->uid == live->uid)) return;
  state.capture = live;
  CORVANE_LOG_INFO(kTarget, "Captured default audio output: {} ({}, {})", live->name, live->uid, live->transport_type);
}

std::optional<audio_devices::DefaultOutput> captured_default() {
  auto& state = captured();
  std::lock_guard lock(state.mutex);
  return state.capture;
}

Status restore_captured_default() {
  const auto capture = captured_default();
  if (!capture) {
    CORVANE_LOG_INFO(kTarget, "No captured default audio output to restore");
    return {};
  }
  return set_system_default_output_matched(capture->name, capture->uid, true);
}

Status set_system_default_output_matched(std::string_view name, const std::optional<std::string>& uid, bool restore) {
  auto& outputs = platform::audio_output::system_audio_outputs();
  const auto devices = outputs.list_devices();
  const platform::audio_output::OutputDevice* chosen = nullptr;
  for (const auto& device : devices) {
    if ((uid && !uid->empty() && device.uid == *uid) || device.name == name) {
      chosen = &device;
      break;
    }
  }
  if (chosen == nullptr) return Error("Device not found: " + std::string(name));
  if (restore && local_output::exclusive_engine_holds(chosen->uid)) return {};
  if (!outputs.set_default_output(*chosen)) return Error("Failed to set default output");
  {
    auto& state = captured();
    std::lock_guard lock(state.mutex);
    state.last_set_uid = restore ? std::string() : chosen->uid;
    if (restore) state.capture.reset();
  }
  CORVANE_LOG_INFO(kTarget, "Set default audio output to: {}{}", chosen->name, restore ? " (restored)" : "");
  return {};
}

void reset_for_tests() {
  auto& state = captured();
  std::lock_guard lock(state.mutex);
  state.capture.reset();
  state.last_set_uid.clear();
}

}  // namespace corvane::default_output_restore
