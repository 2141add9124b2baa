#pragma once
// Which service drives a player that describes both UPnP AVTransport and OpenHome Playlist.
// Linn and Auralic players go through OpenHome; Volumio, moOde and every other dual-stack
// device through AVTransport.

#include <string>
#include <string_view>

#include "model/device_profile.hpp"

namespace corvane::discovery_logic::dual_stack_openhome {

bool is_linn_renderer(std::string_view manufacturer, std::string_view model, std::string_view name);
bool is_auralic_renderer(std::string_view manufacturer, std::string_view model, std::string_view name);
bool is_volumio_renderer(std::string_view manufacturer, std::string_view model, std::string_view name);

// "upnp" or "openhome", by the device's profile.
std::string select_dual_stack_transport(bool has_avtransport, bool has_openhome_playlist,
                                        const device_profile::DeviceProfile& profile, std::string_view friendly_name);

}  // namespace corvane::discovery_logic::dual_stack_openhome
