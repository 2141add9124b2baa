#include "diagnostics/fleet_role.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace corvane::fleet_diagnostics::fleet_role {
namespace {

std::optional<std::string> hardware_model() {
  if (const char* model = std::getenv(kHardwareModelVariable)) return std::string(model);
  std::ifstream in(kHardwareModelPath, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(ascii::trim(utf8::to_valid_utf8(raw)));
}

}  // namespace

namespace fleet_role_tart {
std::optional<std::string> tart_ci_role() {
  const auto model = hardware_model();
  if (!model || model->empty()) return std::nullopt;
  if (model->find("VirtualMac") == std::string::npos) return std::nullopt;
  return std::string("ci");
}
}  // namespace fleet_role_tart

std::optional<std::string> fleet_role() {
  if (const char* configured = std::getenv(kFleetRoleVariable)) {
    const std::string_view role = ascii::trim(configured);
    if (!role.empty()) return std::string(role);
  }
  return fleet_role_tart::tart_ci_role();
}

void merge_fleet_role_into_meta(nlohmann::json& value) {
  const auto role = fleet_role();
  if (!role || !value.is_object()) return;
  value["fleet_role"] = *role;
}

}  // namespace corvane::fleet_diagnostics::fleet_role
