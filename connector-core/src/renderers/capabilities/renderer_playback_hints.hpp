#pragma once
// Per-family playback quirks that a device description does not state, answered from the
// renderer's identity texts with fixed token lists. Pure; nothing is cached.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::renderer_capabilities::renderer_playback_hints {

// Sonos players (limited UPnP support: hi-res local files are singled out on them).
bool is_limited_renderer_name(std::string_view name, std::string_view manufacturer, std::string_view id);

// Lyngdorf players, whose volume is not polled.
bool renderer_skips_volume_poll(std::string_view id, std::string_view name, std::string_view manufacturer);

// Lower-case tokens of the renderers that need Stop before SetAVTransportURI, by the field
// each is looked for in.
struct StopBeforeSetTokens {
  std::vector<std::string> manufacturer;
  std::vector<std::string> model;
  std::vector<std::string> name;
  std::vector<std::string> id;
};
const StopBeforeSetTokens& default_stop_before_set_tokens();

bool renderer_needs_stop_before_set(std::string_view name, std::string_view manufacturer, std::string_view model,
                                    std::string_view id,
                                    const StopBeforeSetTokens& tokens = default_stop_before_set_tokens());

// Renderers whose state comes from their own clients, not from GetTransportInfo.
bool renderer_skips_transport_info_poll(std::string_view id, std::string_view transport_type);

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
