#pragma once
// Holding a device for this process alone (the hog), the memory of devices that cannot be
// held, and the device's nominal rate (the rate its hardware parameters are set to, never
// resampled).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_output/audio_devices.hpp"

namespace corvane::local_output {
class ExclusiveAudioEngine;
}

namespace corvane::audio_devices {

enum class HogCapability { Unsupported, Supported, Held };

// What this process learnt and holds of the devices; the exclusive engine owns it, so that a
// session can take over a held device.
struct HogHolds {
  mutable std::mutex mutex;  // guards every field
  std::map<std::string, HogCapability, std::less<>> capability;
  // By uid: the devices this process holds, and the rate each was last set to.
  std::map<std::string, std::unique_ptr<platform::audio_output::DeviceHandle>, std::less<>> held;
  std::map<std::string, double, std::less<>> nominal_rate;
  // Devices whose hog failure was already probed: one probe each for the process's life.
  std::set<std::string, std::less<>> probed_uids;
};

// Whether this process holds the device when the call returns; the hold is kept in the
// engine's holds. A first hold captures the system default, for the session's end to put back.
Result<bool> set_exclusive_mode(local_output::ExclusiveAudioEngine& engine, std::string_view identifier, bool enable);
// The rate in force afterwards.
Result<double> set_device_sample_rate(local_output::ExclusiveAudioEngine& engine, std::string_view identifier,
                                      double requested);

// The rate this program last set the device of `uid` to; 0 when it never did.
double nominal_rate_of(const HogHolds& holds, std::string_view uid);

void hog_cache_set(HogHolds& holds, std::string_view identifier, HogCapability capability);
std::optional<HogCapability> hog_cache_get(const HogHolds& holds, std::string_view identifier);
void mark_hog_unsupported(HogHolds& holds, std::string_view identifier, std::string_view reason);
void clear_hog_unsupported_cache_on_startup(HogHolds& holds);
void log_hog_transient(std::string_view identifier, std::string_view error, std::string_view context);

// One output as the hog-failure probe sees it: whether it can be held at all, and whether it
// plays (every ALSA PCM listed here is a playback device).
struct HogProbeHalEntry {
  std::string name;
  std::string uid;
  std::string id;  // where it is opened: the ALSA PCM name or the file device's key
  bool has_property = false;
  bool is_output = false;
};
std::vector<HogProbeHalEntry> enumerate_hal_output_devices_for_hog_probe(platform::audio_output::AudioOutputs& outputs);
// Once per device for the process: warns which outputs share the failed device's USB identity
// (its own endpoints and siblings), so a support log shows what else may be holding it.
void log_hog_probe_on_failure(HogHolds& holds, platform::audio_output::AudioOutputs& outputs,
                              const DeviceIdentity& device);

// The rate capped to what the hardware takes: the largest listed rate of the same family
// (44.1 kHz or 48 kHz) at most requested + 1, else the maximum.
double cap_sample_rate(double requested, double maximum, std::span<const double> rates);
bool is_44k_family(double rate);

}  // namespace corvane::audio_devices

namespace corvane::local_output {
// The held device of this uid, handed over to an exclusive session (the hold ends with it).
std::unique_ptr<platform::audio_output::DeviceHandle> take_held_device(audio_devices::HogHolds& holds,
                                                                       std::string_view uid);
}  // namespace corvane::local_output
