#pragma once
// What an output device accepts: its hardware parameters reduced to a sorted, de-duplicated
// list of formats with the maxima, falling back to the rate it was set to and then to fixed
// defaults, with a trace of what the device answered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/audio_output.hpp"

namespace corvane::audio_devices {

struct HardwareFormat {
  double sample_rate = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t channels = 2;
  std::string format_type = "pcm";  // or "dsd_native"
  std::optional<std::string> dsd_rate;
};

struct DeviceHardwareInfo {
  std::vector<HardwareFormat> formats;
  double max_sample_rate = 0;
  std::uint32_t max_bit_depth = 0;
  std::string source;
};
nlohmann::json to_json(const DeviceHardwareInfo& info);

struct HogHolds;

// `holds`, where given, tells the rate this program last set the device to (by hand or by an
// exclusive session): what the device is listed at when its parameters cannot be asked (another
// program, or a session of this one, has it open).
Result<DeviceHardwareInfo> get_device_hardware_formats(platform::audio_output::AudioOutputs& outputs,
                                                       std::string_view identifier, const HogHolds* holds = nullptr);

// The reduction itself, from what the device's parameters accept (empty when it could not be
// asked) and the rate it was last set to (0 when unknown).
DeviceHardwareInfo reduce_hardware_formats(std::span<const platform::audio_output::AcceptedFormat> accepted,
                                           double current_rate, std::string trace);

// "DSD64" … "DSD512" for exactly those DSD bit rates.
std::optional<std::string> dsd_rate_label(double dsd_rate);

}  // namespace corvane::audio_devices
