#pragma once
// The computer's audio outputs as the web view sees them: readable names for generic USB
// devices, the default and likely-DAC marks, identifiers resolved back to devices, and the
// identity that collapses the endpoints of one USB device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/audio_output.hpp"

namespace corvane::audio_devices {

struct AudioDevice {
  std::string id;  // the reported name: what the web view sends back
  std::string name;
  bool is_default = false;
  std::string transport_type;
  std::string manufacturer;
  std::string uid;
  bool is_likely_dac = false;
};
nlohmann::json to_json(const AudioDevice& device);

// The resolved device: name, uid, transport and the platform's record of it.
struct DeviceIdentity {
  std::string name;
  std::string uid;
  std::string transport_type;
  platform::audio_output::OutputDevice device;
};

// The outputs in the platform's order. Never fails.
std::vector<AudioDevice> list_output_devices(platform::audio_output::AudioOutputs& outputs);

// By reported name or uid; a device that can be held wins over an earlier one that cannot.
Result<DeviceIdentity> resolve_device_id(platform::audio_output::AudioOutputs& outputs, std::string_view identifier);

// (name, uid, transport) of the system default output, when there is one.
struct DefaultOutput {
  std::string name;
  std::string uid;
  std::string transport_type;
};
std::optional<DefaultOutput> live_default_output(platform::audio_output::AudioOutputs& outputs);

std::string usb_real_product_model(std::string_view name, std::string_view transport, std::string_view uid,
                                   std::string_view manufacturer);
std::string hal_usb_identity_key(std::string_view uid);
std::string humanize_manufacturer(std::string_view text);
bool is_generic_usb_class_name(std::string_view name);
bool is_chip_vendor(std::string_view text);
// The display name of one device (a synthesised one for a generic USB device).
std::string display_name(std::string_view reported, std::string_view transport, std::string_view manufacturer,
                         std::string_view uid);
bool is_likely_dac(std::string_view reported, std::string_view transport, std::string_view manufacturer);

}  // namespace corvane::audio_devices
