#include "local_output/default_output_restore.hpp"

#include <mutex>

#include "logging/logging.hpp"

namespace corvane::default_output_restore {
namespace {
constexpr std::string_view kTarget = "corvane_connector_core::default_output_restore";
}  // namespace

void DefaultOutputRestore::capture_live_default_once() {
  const auto live = audio_devices::live_default_output(outputs_);
  if (!live) return;
  std::lock_guard lock(mutex_);
  const bool chosen_by_us = !last_set_uid_.empty() && live->uid == last_set_uid_;
  if (capture_ && (chosen_by_us || capture_->uid == live->uid)) return;
  capture_ = live;
  CORVANE_LOG_INFO(kTarget, "Captured default audio output: {} ({}, {})", live->name, live->uid, live->transport_type);
}

std::optional<audio_devices::DefaultOutput> DefaultOutputRestore::captured_default() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

Status DefaultOutputRestore::restore_captured_default() {
  const auto capture = captured_default();
  if (!capture) {
    CORVANE_LOG_INFO(kTarget, "No captured default audio output to restore");
    return {};
  }
  return set_system_default_output_matched(capture->name, capture->uid, true);
}

Status DefaultOutputRestore::set_system_default_output_matched(std::string_view name,
                                                              const std::optional<std::string>& uid, bool restore) {
  const auto devices = outputs_.list_devices();
  const platform::audio_output::OutputDevice* chosen = nullptr;
  for (const auto& device : devices) {
    if ((uid && !uid->empty() && device.uid == *uid) || device.name == name) {
      chosen = &device;
      break;
    }
  }
  if (chosen == nullptr) return Error("Device not found: " + std::string(name));
  if (restore && session_holds_(chosen->uid)) return {};
  if (!outputs_.set_default_output(*chosen)) return Error("Failed to set default output");
  {
    std::lock_guard lock(mutex_);
    last_set_uid_ = restore ? std::string() : chosen->uid;
    if (restore) capture_.reset();
  }
  CORVANE_LOG_INFO(kTarget, "Set default audio output to: {}{}", chosen->name, restore ? " (restored)" : "");
  return {};
}

}  // namespace corvane::default_output_restore
