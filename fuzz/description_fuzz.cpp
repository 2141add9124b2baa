// UPnP device descriptions as any device on the LAN may serve them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnp/upnp_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::upnp_description;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = parse_device_tree(text);
  if (tree) {
    const auto& devices = tree->devices;
    if (devices.empty() || devices.size() > kMaxDevices) __builtin_trap();
    for (std::size_t index = 0; index < devices.size(); ++index) {
      for (const auto child : devices[index].children) {
        if (child <= index || child >= devices.size()) __builtin_trap();
      }
    }
    if (best_device_index(devices, 0) >= devices.size()) __builtin_trap();
  }
  const auto parsed = parse_upnp_description(text);
  if (parsed.has_value() != tree.has_value()) __builtin_trap();
  (void)parse_document_services(text);
  (void)avtransport_scpd_relative_url(text);
  (void)sonos_bonded_satellite_friendly_name(text);
  (void)local_tag(text.substr(0, 64));
  return 0;
}
