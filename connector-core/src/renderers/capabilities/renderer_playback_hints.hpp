#pragma once
// Per-family playback quirks that a device description does not state, read from the
// renderer's device profile. Pure; nothing is cached.

#include <string_view>

#include "model/device_profile.hpp"

namespace corvane::renderer_capabilities::renderer_playback_hints {

// Lyngdorf players, whose volume is not polled.
bool renderer_skips_volume_poll(const device_profile::DeviceProfile& profile);

// Renderers whose state comes from their own clients, not from GetTransportInfo: told by the
// record's id (its profile) or by its transport type.
bool renderer_skips_transport_info_poll(const device_profile::DeviceProfile& profile, std::string_view transport_type);

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
