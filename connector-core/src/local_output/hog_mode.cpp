#include "local_output/hog_mode.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "local_output/device_formats.hpp"
#include "local_output/exclusive_audio.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::audio_devices {
namespace {

namespace ao = platform::audio_output;
constexpr std::string_view kTarget = "corvane_connector_core::audio_devices";

std::string shortest(double value) { return fmt::format("{}", value); }

}  // namespace

double nominal_rate_of(const HogHolds& holds, std::string_view uid) {
  std::lock_guard lock(holds.mutex);
  const auto found = holds.nominal_rate.find(uid);
  return found == holds.nominal_rate.end() ? 0 : found->second;
}

void hog_cache_set(HogHolds& state, std::string_view identifier, HogCapability capability) {
  std::lock_guard lock(state.mutex);
  state.capability.insert_or_assign(std::string(identifier), capability);
}

std::optional<HogCapability> hog_cache_get(const HogHolds& state, std::string_view identifier) {
  std::lock_guard lock(state.mutex);
  const auto found = state.capability.find(identifier);
  if (found == state.capability.end()) return std::nullopt;
  return found->second;
}

void mark_hog_unsupported(HogHolds& state, std::string_view identifier, std::string_view reason) {
  hog_cache_set(state, identifier, HogCapability::Unsupported);
  const std::string message = "Hog unsupported: " + std::string(identifier) + " (" + std::string(reason) + ")";
  const nlohmann::json data{{"device", identifier}, {"reason", reason}};
  diagnostic_log::log_hog_unsupported_if_new(identifier, message, &data);
}

void log_hog_transient(std::string_view identifier, std::string_view error, std::string_view context) {
  CORVANE_LOG_WARN(kTarget, "Hog mode {} transient failure {} on '{}'", context, error, identifier);
  const std::string message =
      "Hog mode busy: " + std::string(identifier) + " (error " + std::string(error) + ", " + std::string(context) + ")";
  const nlohmann::json data{{"device", identifier}, {"error_code", error}, {"context", context}};
  diagnostic_log::log_hog_transient_if_new(identifier, message, &data);
}

std::vector<HogProbeHalEntry> enumerate_hal_output_devices_for_hog_probe(ao::AudioOutputs& outputs) {
  std::vector<HogProbeHalEntry> entries;
  for (const auto& device : outputs.list_devices()) {
    entries.push_back({device.name, device.uid, device.address, device.can_hold, true});
  }
  return entries;
}

void log_hog_probe_on_failure(HogHolds& holds, ao::AudioOutputs& outputs, const DeviceIdentity& device) {
  const std::string key = hal_usb_identity_key(device.uid);
  {
    std::lock_guard lock(holds.mutex);
    if (!holds.probed_uids.insert(device.uid).second) return;
  }
  std::vector<HogProbeHalEntry> related;
  for (auto& entry : enumerate_hal_output_devices_for_hog_probe(outputs)) {
    if (hal_usb_identity_key(entry.uid) == key) related.push_back(std::move(entry));
  }
  CORVANE_LOG_WARN(kTarget, "[HogProbe] hog failure on \"{}\" id={} uid=\"{}\" — {} related HAL output device(s):",
                   device.name, device.device.address, device.uid, related.size());
  for (const auto& entry : related) {
    CORVANE_LOG_WARN(kTarget,
                     "[HogProbe] name=\"{}\" uid=\"{}\" id={} has_property={} (advisory — SET not attempted by probe) "
                     "is_output={}",
                     entry.name, entry.uid, entry.id, entry.has_property, entry.is_output);
  }
}

void clear_hog_unsupported_cache_on_startup(HogHolds& state) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(state.mutex);
    removed = std::erase_if(state.capability, [](const auto& entry) { return entry.second == HogCapability::Unsupported; });
  }
  if (removed > 0) CORVANE_LOG_INFO(kTarget, "[Hog] cleared {} poisoned unsupported cache entries", removed);
}

Result<bool> set_exclusive_mode(local_output::ExclusiveAudioEngine& engine, std::string_view identifier, bool enable) {
  HogHolds& state = engine.hog_holds();
  if (hog_cache_get(state, identifier) == HogCapability::Unsupported) return false;
  auto identity = resolve_device_id(engine.outputs(), identifier);
  if (!identity) return std::move(identity).error();
  CORVANE_LOG_INFO(kTarget, "[Hog] has_property={} settable={} — advisory", identity->device.can_hold,
                   identity->device.can_hold);
  hog_cache_set(state, identifier, HogCapability::Supported);
  const bool held_by_us = [&] {
    std::lock_guard lock(state.mutex);
    return state.held.contains(identity->uid);
  }();
  CORVANE_LOG_INFO(kTarget, "Hog mode on '{}': current_hog_pid={}, my_pid={}, requested={}", identifier,
                   held_by_us ? ::getpid() : -1, ::getpid(), enable ? "ENABLE" : "DISABLE");
  if (enable) {
    if (held_by_us) {
      CORVANE_LOG_INFO(kTarget, "Already hogged by us — no action needed");
      hog_cache_set(state, identifier, HogCapability::Held);
      return true;
    }
    engine.default_output().capture_live_default_once();
    if (!identity->device.can_hold) {
      CORVANE_LOG_WARN(kTarget, "[Hog] SET failed status=the device cannot be held");
      mark_hog_unsupported(state, identifier, "hog set returned unknown property (the device cannot be held)");
      return false;
    }
    auto opened = engine.outputs().open(identity->device);
    if (!opened) {
      CORVANE_LOG_WARN(kTarget, "[Hog] SET failed status={}", opened.error().message);
      log_hog_transient(identifier, opened.error().message, "set");
      return false;
    }
    {
      std::lock_guard lock(state.mutex);
      state.held.insert_or_assign(identity->uid, std::move(*opened));
    }
    CORVANE_LOG_INFO(kTarget, "Hog mode ENABLED on '{}' (pid {})", identifier, ::getpid());
    hog_cache_set(state, identifier, HogCapability::Held);
    diagnostic_log::log("info", "format", "Exclusive mode enabled: " + std::string(identifier),
                        nlohmann::json{{"device", identifier}});
    return true;
  }
  if (!held_by_us) {
    CORVANE_LOG_INFO(kTarget, "Device not hogged — nothing to release");
    return false;
  }
  {
    std::lock_guard lock(state.mutex);
    state.held.erase(identity->uid);
  }
  CORVANE_LOG_INFO(kTarget, "Hog mode RELEASED on '{}'", identifier);
  hog_cache_set(state, identifier, HogCapability::Supported);
  diagnostic_log::log("info", "format", "Exclusive mode released: " + std::string(identifier),
                      nlohmann::json{{"device", identifier}});
  return false;
}

bool is_44k_family(double rate) {
  for (const double base : {44100.0, 11025.0}) {
    const double quotient = rate / base;
    if (std::abs(quotient - std::trunc(quotient)) < 0.01) return true;
  }
  return false;
}

double cap_sample_rate(double requested, double maximum, std::span<const double> rates) {
  if (requested <= maximum) return requested;
  double best = 0;
  for (const double rate : rates) {
    if (rate <= requested + 1 && is_44k_family(rate) == is_44k_family(requested)) best = std::max(best, rate);
  }
  return best > 0 ? best : maximum;
}

Result<double> set_device_sample_rate(local_output::ExclusiveAudioEngine& engine, std::string_view identifier,
                                      double requested) {
  HogHolds& state = engine.hog_holds();
  auto identity = resolve_device_id(engine.outputs(), identifier);
  if (!identity) return std::move(identity).error();
  const double current = nominal_rate_of(state, identity->uid);
  CORVANE_LOG_INFO(kTarget, "Device '{}' current rate: {} Hz, requested: {} Hz", identifier, shortest(current),
                   shortest(requested));
  double maximum = std::numeric_limits<double>::max();
  std::vector<double> rates;
  if (auto formats = get_device_hardware_formats(engine.outputs(), identifier, &state);
      formats && formats->max_sample_rate > 0) {
    maximum = formats->max_sample_rate;
    for (const auto& entry : formats->formats) rates.push_back(entry.sample_rate);
    CORVANE_LOG_INFO(kTarget, "Device '{}' hardware max: {} Hz (from physical formats)", identifier, shortest(maximum));
  } else {
    CORVANE_LOG_WARN(kTarget, "Device '{}' — could not query physical formats, allowing requested rate", identifier);
  }
  if (rates.empty()) rates.push_back(maximum);
  const double target = cap_sample_rate(requested, maximum, rates);
  if (target != requested) {
    CORVANE_LOG_INFO(kTarget, "Device '{}' capped {} Hz → {} Hz", identifier, shortest(requested), shortest(target));
  }
  if (std::abs(current - target) < 1) {
    CORVANE_LOG_INFO(kTarget, "Device '{}' already at {} Hz — no change needed", identifier, shortest(target));
    return current;
  }
  // The rate is a hardware parameter: set it on the held device, or on a short open.
  const auto fail = [&](const std::string& error) -> Error {
    diagnostic_log::log("warn", "format",
                        "Sample rate failed: " + std::string(identifier) + " — " + shortest(target) + " Hz (error " +
                            error + ")",
                        nlohmann::json{{"device", identifier}, {"requested_hz", target}, {"error_code", error}});
    return Error("Failed to set sample rate to " + shortest(target) + " Hz on '" + std::string(identifier) +
                 "' (device error " + error + "). The device may not support this rate.");
  };
  Status applied;
  {
    std::unique_lock lock(state.mutex);
    auto held = state.held.find(identity->uid);
    std::unique_ptr<ao::DeviceHandle> temporary;
    ao::DeviceHandle* device = held != state.held.end() ? held->second.get() : nullptr;
    if (device == nullptr) {
      lock.unlock();
      auto opened = engine.outputs().open(identity->device);
      if (!opened) return fail(opened.error().message);
      temporary = std::move(*opened);
      device = temporary.get();
    }
    const auto accepted = device->accepted_formats();
    if (accepted.empty()) return fail("no format accepted");
    applied = device->configure({accepted.front().format, static_cast<std::uint32_t>(target),
                                 std::max(2U, std::min(accepted.front().min_channels, 2U))});
  }
  if (!applied) return fail(applied.error().message);
  {
    std::lock_guard lock(state.mutex);
    state.nominal_rate.insert_or_assign(identity->uid, target);
  }
  diagnostic_log::log("info", "format",
                      "Audio output: " + std::string(identifier) + " — " + shortest(target / 1000) + "kHz",
                      nlohmann::json{{"device", identifier},
                                     {"sample_rate", static_cast<std::uint32_t>(target)},
                                     {"previous_rate", static_cast<std::uint32_t>(current)}});
  CORVANE_LOG_INFO(kTarget, "Set sample rate on '{}': {} Hz → {} Hz (requested {} Hz, hw max {} Hz)", identifier,
                   shortest(current), shortest(target), shortest(requested), shortest(maximum));
  return target;
}

}  // namespace corvane::audio_devices

namespace corvane::local_output {

std::unique_ptr<platform::audio_output::DeviceHandle> take_held_device(audio_devices::HogHolds& state,
                                                                       std::string_view uid) {
  std::lock_guard lock(state.mutex);
  auto found = state.held.find(uid);
  if (found == state.held.end()) return nullptr;
  auto device = std::move(found->second);
  state.held.erase(found);
  return device;
}

}  // namespace corvane::local_output
