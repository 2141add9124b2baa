#include "local_output/default_output_restore.hpp"

#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::default_output_restore {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::default_output_restore";

bool same_device(const CapturedOutput& a, std::string_view name, std::string_view uid) {
  return (!uid.empty() && uid == a.uid) || (!name.empty() && name == a.name);
}

}  // namespace

bool is_hog_induced_landing(std::string_view name, std::string_view transport) {
  const std::string kind = ascii::lower(transport);
  if (kind == "aggregate" || kind == "virtual") return true;
  const std::string lowered = ascii::lower(name);
  return lowered.find("mmaudio") != std::string::npos || lowered.find("ui sounds") != std::string::npos;
}

void DefaultOutputRestore::capture_live_default_once() {
  const auto live = audio_devices::live_default_output(outputs_);
  if (!live) return;
  (void)try_capture(CapturedOutput{live->name, live->uid}, live->transport_type);
}

bool DefaultOutputRestore::try_capture(const CapturedOutput& candidate, std::string_view transport) {
  if (ascii::trim(candidate.name).empty() || is_hog_induced_landing(candidate.name, transport)) return false;
  {
    std::lock_guard lock(captured_mutex_);
    if (captured_) return false;
    captured_ = candidate;
  }
  CORVANE_LOG_INFO(kTarget, "Captured pre-Corvane default audio output: {} uid={}", candidate.name, candidate.uid);
  return true;
}

std::optional<CapturedOutput> DefaultOutputRestore::captured_default() const {
  std::lock_guard lock(captured_mutex_);
  return captured_;
}

Status DefaultOutputRestore::restore_captured_default() {
  const auto captured = captured_default();
  if (!captured) {
    CORVANE_LOG_INFO(kTarget, "No captured default audio output to restore");
    return {};
  }
  return set_system_default_output_matched(captured->name, captured->uid, true);
}

Status DefaultOutputRestore::set_system_default_output_matched(std::string_view name,
                                                              const std::optional<std::string>& uid, bool guard) {
  const auto devices = outputs_.list_devices();
  const platform::audio_output::OutputDevice* chosen = nullptr;
  for (const auto& device : devices) {
    if (device.name.empty()) continue;
    if ((uid && !uid->empty() && device.uid == *uid) || device.name == name) {
      chosen = &device;
      break;
    }
  }
  if (chosen == nullptr) return Error("Device not found: " + std::string(name));
  if (guard && restore_would_pin_open_dac()) return {};
  if (!outputs_.set_default_output(*chosen)) return Error("Failed to set default output");
  if (guard) {
    CORVANE_LOG_INFO(kTarget, "Set default audio output to: {} (restored)", chosen->name);
  } else {
    CORVANE_LOG_INFO(kTarget, "Set default audio output to: {}", name);
  }
  return {};
}

void DefaultOutputRestore::note_open_device(std::string_view name, std::string_view uid) {
  std::lock_guard lock(open_mutex_);
  open_device_ = CapturedOutput{std::string(name), std::string(uid)};
}

bool DefaultOutputRestore::restore_would_pin_open_dac() const {
  std::optional<CapturedOutput> open;
  {
    std::lock_guard lock(open_mutex_);
    open = open_device_;
  }
  const auto captured = captured_default();
  return open && captured && same_device(*captured, open->name, open->uid);
}

Status DefaultOutputRestore::restore_captured_default_guarded() {
  if (restore_would_pin_open_dac()) {
    const auto captured = captured_default();
    CORVANE_LOG_INFO(kTarget, "Skipping restore onto captured exclusive DAC {}", captured ? captured->name : "");
    return {};
  }
  return restore_captured_default();
}

}  // namespace corvane::default_output_restore
