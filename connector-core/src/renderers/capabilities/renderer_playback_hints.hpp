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

// The same for a renderer known only by its strings (a volume poll's facts, a fetch report's
// context): they are matched against the device table here.
bool renderer_skips_volume_poll(std::string_view id, std::string_view name, std::string_view manufacturer);
bool renderer_skips_transport_info_poll(std::string_view id, std::string_view transport_type);

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
