#pragma once
// Holding a device for this process alone (the hog), the memory of devices that cannot be
// held, and the device's nominal rate (the rate its hardware parameters are set to, never
// resampled).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_output/audio_devices.hpp"

namespace corvane::audio_devices {

enum class HogCapability { Unsupported, Supported, Held };

// Whether this process holds the device when the call returns.
Result<bool> set_exclusive_mode(std::string_view identifier, bool enable);
// The rate in force afterwards.
Result<double> set_device_sample_rate(std::string_view identifier, double requested);

void hog_cache_set(std::string_view identifier, HogCapability capability);
std::optional<HogCapability> hog_cache_get(std::string_view identifier);
void mark_hog_unsupported(std::string_view identifier, std::string_view reason);
void clear_hog_unsupported_cache_on_startup();
void log_hog_transient(std::string_view identifier, std::string_view error, std::string_view context);

// The rate capped to what the hardware takes: the largest listed rate of the same family
// (44.1 kHz or 48 kHz) at most requested + 1, else the maximum.
double cap_sample_rate(double requested, double maximum, std::span<const double> rates);
bool is_44k_family(double rate);

// For tests: releases every hold and forgets the cache.
void reset_hog_state_for_tests();

}  // namespace corvane::audio_devices

namespace corvane::local_output {
// The held device of this uid, handed over to an exclusive session (the hold ends with it).
std::unique_ptr<platform::audio_output::DeviceHandle> take_held_device(std::string_view uid);
}  // namespace corvane::local_output
