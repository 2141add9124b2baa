#include "local_output/audio_devices.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "lib/icu/unicode_text.hpp"

namespace corvane::audio_devices {
namespace {

using platform::audio_output::AudioOutputs;

constexpr std::array<std::string_view, 8> kChipVendors = {"burr-brown", "texas instruments", "xmos",     "amanero",
                                                          "cmedia",     "c-media",           "savitech", "via labs"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kFixedManufacturers = {{
    {"rme", "RME"},
    {"motu", "MOTU"},
    {"chord", "Chord"},
    {"schiit", "Schiit"},
    {"topping", "Topping"},
    {"focusrite", "Focusrite"},
    {"quentra", "Quentra"},
}};
// The platform USB driver's uid prefix whose parts name the maker and the product.
constexpr std::string_view kAppleUsbPrefix = "AppleUSBAudioEngine:";
// Our own USB uids: "usb:<vendor id>:<product id>:<serial>:<device>".
constexpr std::string_view kLinuxUsbPrefix = "usb:";

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(':', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string trimmed(std::string_view text) { return std::string(icu::trim_white_space(text)); }

// Four hexadecimal digits: a USB vendor or product id, not a name.
bool is_usb_id(std::string_view text) {
  if (text.size() != 4) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

nlohmann::json to_json(const AudioDevice& device) {
  nlohmann::ordered_json json;
  json["id"] = device.id;
  json["name"] = device.name;
  json["is_default"] = device.is_default;
  json["transport_type"] = device.transport_type;
  json["manufacturer"] = device.manufacturer;
  json["uid"] = device.uid;
  json["is_likely_dac"] = device.is_likely_dac;
  return nlohmann::json::parse(json.dump());
}

bool is_generic_usb_class_name(std::string_view name) {
  const std::string lowered = icu::to_lower(icu::trim_white_space(name));
  return contains(lowered, "usb audio codec") || contains(lowered, "usb audio device") || lowered == "usb audio";
}

bool is_chip_vendor(std::string_view text) {
  const std::string lowered = icu::to_lower(text);
  for (const auto vendor : kChipVendors) {
    if (contains(lowered, vendor)) return true;
  }
  return false;
}

std::string humanize_manufacturer(std::string_view text) {
  const std::string lowered = icu::to_lower(text);
  for (const auto& [exact, shown] : kFixedManufacturers) {
    if (lowered == exact) return std::string(shown);
  }
  if (text.empty() || is_chip_vendor(text)) return {};
  // The first character, whatever its length in bytes.
  std::size_t first = 1;
  while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
  return icu::to_upper(text.substr(0, first)) + std::string(text.substr(first));
}

std::string display_name(std::string_view reported, std::string_view transport, std::string_view manufacturer,
                         std::string_view uid) {
  if (transport != "usb" || uid.empty() || !is_generic_usb_class_name(reported)) return std::string(reported);
  const auto parts = split_colon(uid);
  if (parts.size() >= 2) {
    const std::string maker = trimmed(parts[1]);
    if (!maker.empty() && icu::to_lower(maker) != "unknown" && !is_usb_id(maker)) {
      if (const std::string shown = humanize_manufacturer(maker); !shown.empty()) return shown + " USB DAC";
    }
  }
  if (!manufacturer.empty() && icu::to_lower(manufacturer) != "unknown" && !is_chip_vendor(manufacturer)) {
    return std::string(manufacturer) + " USB DAC";
  }
  return "USB DAC";
}

bool is_likely_dac(std::string_view reported, std::string_view transport, std::string_view manufacturer) {
  if (transport != "usb") return false;
  const std::string name = icu::to_lower(reported);
  const std::string maker = icu::to_lower(manufacturer);
  if (contains(maker, "apple") && (contains(name, "display") || contains(name, "monitor") || contains(name, "speaker"))) {
    return false;
  }
  for (const std::string_view word : {"speaker", "headset", "headphone", "monitor display", "webcam", "camera"}) {
    if (contains(name, word)) return false;
  }
  return true;
}

std::string usb_real_product_model(std::string_view name, std::string_view transport, std::string_view uid,
                                   std::string_view manufacturer) {
  if (transport != "usb") return {};
  if (const auto open = name.find('('); open != std::string_view::npos) {
    const auto close = name.rfind(')');
    if (close != std::string_view::npos && close > open) {
      const std::string inner = trimmed(name.substr(open + 1, close - open - 1));
      if (!inner.empty() && !is_generic_usb_class_name(inner)) return inner;
    }
  }
  if (!is_generic_usb_class_name(name)) return trimmed(name);
  if (uid.starts_with(kAppleUsbPrefix)) {
    const auto parts = split_colon(uid);
    if (parts.size() > 2) {
      const std::string third = trimmed(parts[2]);
      if (!third.empty() && !is_generic_usb_class_name(third)) return third;
    }
    if (parts.size() >= 2) {
      const std::string second = trimmed(parts[1]);
      if (!second.empty() && !is_chip_vendor(second) && !is_generic_usb_class_name(second)) {
        return humanize_manufacturer(second);
      }
    }
  }
  if (!manufacturer.empty() && !is_chip_vendor(manufacturer) && !is_generic_usb_class_name(manufacturer)) {
    return trimmed(manufacturer);
  }
  return {};
}

std::string hal_usb_identity_key(std::string_view uid) {
  if (uid.empty()) return {};
  if (uid.starts_with(kAppleUsbPrefix) || uid.starts_with(kLinuxUsbPrefix)) {
    const auto parts = split_colon(uid);
    if (parts.size() >= 4) {
      return std::string(parts[0]) + ":" + std::string(parts[1]) + ":" + std::string(parts[2]) + ":" +
             std::string(parts[3]);
    }
  }
  return std::string(uid);
}

std::vector<AudioDevice> list_output_devices(AudioOutputs& outputs) {
  const auto devices = outputs.list_devices();
  const auto default_uid = outputs.default_output_uid();
  std::string default_name;
  if (default_uid) {
    for (const auto& device : devices) {
      if (device.uid == *default_uid) {
        default_name = device.name;
        break;
      }
    }
  }
  std::vector<AudioDevice> listed;
  for (const auto& device : devices) {
    if (device.name.empty()) continue;
    AudioDevice entry;
    entry.id = device.name;
    entry.name = display_name(device.name, device.transport, device.manufacturer, device.uid);
    entry.is_default = !default_name.empty() && device.name == default_name;
    entry.transport_type = device.transport;
    entry.manufacturer = device.manufacturer;
    entry.uid = device.uid;
    entry.is_likely_dac = is_likely_dac(device.name, device.transport, device.manufacturer);
    listed.push_back(std::move(entry));
  }
  return listed;
}

Result<DeviceIdentity> resolve_device_id(AudioOutputs& outputs, std::string_view identifier) {
  std::optional<DeviceIdentity> remembered;
  for (const auto& device : outputs.list_devices()) {
    if (device.name.empty()) continue;
    if (identifier != device.name && (device.uid.empty() || identifier != device.uid)) continue;
    DeviceIdentity identity{device.name, device.uid, device.transport, device};
    if (device.can_hold) return identity;
    if (!remembered) remembered = std::move(identity);
  }
  if (remembered) return std::move(*remembered);
  return Error("Device not found: " + std::string(identifier));
}

std::optional<DefaultOutput> live_default_output(AudioOutputs& outputs) {
  const auto uid = outputs.default_output_uid();
  if (!uid) return std::nullopt;
  for (const auto& device : outputs.list_devices()) {
    if (device.uid == *uid) return DefaultOutput{device.name, device.uid, device.transport};
  }
  return std::nullopt;
}

}  // namespace corvane::audio_devices
