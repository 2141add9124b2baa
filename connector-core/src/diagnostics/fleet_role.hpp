#pragma once
// The machine's role in the fleet ("ci" for a virtual test machine), attached to the fleet
// meta line and to every upload body.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::fleet_diagnostics::fleet_role {

inline constexpr const char* kFleetRoleVariable = "CORVANE_FLEET_ROLE";
inline constexpr const char* kHardwareModelVariable = "CORVANE_TEST_HW_MODEL";
inline constexpr const char* kHardwareModelPath = "/sys/class/dmi/id/product_name";

namespace fleet_role_tart {
// "ci" when the hardware model (CORVANE_TEST_HW_MODEL as given, else the firmware's product
// name, trimmed) names a virtual Mac; nothing otherwise.
std::optional<std::string> tart_ci_role();
}  // namespace fleet_role_tart

// CORVANE_FLEET_ROLE trimmed when it holds more than white space, else the virtual-machine role.
std::optional<std::string> fleet_role();

// Sets "fleet_role" on an object when a role is known; anything else stays untouched.
void merge_fleet_role_into_meta(nlohmann::json& value);

}  // namespace corvane::fleet_diagnostics::fleet_role
