#pragma once
// Per-family playback quirks that a device description does not state, answered from the
// renderer's identity texts with fixed token lists. Pure; nothing is cached.

#include <string_view>

namespace corvane::renderer_capabilities::renderer_playback_hints {

// Lyngdorf players, whose volume is not polled.
bool renderer_skips_volume_poll(std::string_view id, std::string_view name, std::string_view manufacturer);

// Renderers whose state comes from their own clients, not from GetTransportInfo.
bool renderer_skips_transport_info_poll(std::string_view id, std::string_view transport_type);

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
