#include "renderers/capabilities/renderer_playback_hints.hpp"

#include "common/ascii.hpp"
#include "model/device_profile.hpp"

namespace corvane::renderer_capabilities::renderer_playback_hints {

using device_profile::DeviceFlag;

bool renderer_skips_volume_poll(const device_profile::DeviceProfile& profile) {
  return profile.has(DeviceFlag::skips_volume_poll);
}

bool renderer_skips_transport_info_poll(const device_profile::DeviceProfile& profile, std::string_view transport_type) {
  if (profile.has(DeviceFlag::timer_polled_by_id)) return true;
  const auto type = ascii::lower(transport_type);
  return type == "raat" || type == "quentra" || type == "openhome" || type == "bluesound";
}

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
