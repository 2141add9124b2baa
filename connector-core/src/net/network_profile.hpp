#pragma once
// The network-profile fields of the discovery diagnostics. This platform has no operating-
// system network profile to read: the category is always "Unknown" and no category switch is
// offered; only the interface that carries the primary LAN address is looked up.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "net/network_interfaces.hpp"

namespace corvane::network_profile {

// {"network_category": "Unknown", "network_category_switch_available": false,
//  "network_interface": <name of the interface holding the trimmed address, or null>}
nlohmann::json primary_lan_network_fields(std::string_view primary_lan);
nlohmann::json primary_lan_network_fields(std::string_view primary_lan,
                                          const network_interfaces::InterfaceLister& lister);

// Adds those three fields to `target`, replacing values it holds under the same keys.
void merge_primary_lan_network_fields(nlohmann::json& target, std::string_view primary_lan);
void merge_primary_lan_network_fields(nlohmann::json& target, std::string_view primary_lan,
                                      const network_interfaces::InterfaceLister& lister);

}  // namespace corvane::network_profile
