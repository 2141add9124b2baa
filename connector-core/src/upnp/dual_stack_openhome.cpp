#include "upnp/dual_stack_openhome.hpp"

#include "model/device_profile_table.hpp"
#include "logging/logging.hpp"

namespace corvane::discovery_logic::dual_stack_openhome {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_logic::dual_stack_openhome";

bool profile_has(std::string_view manufacturer, std::string_view model, std::string_view name,
                 device_profile::DeviceFlag flag) {
  return device_profile::match_device_profile(
             {.manufacturer = manufacturer, .model = model, .name = name, .id = {}}).has(flag);
}

}  // namespace

bool is_linn_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  return profile_has(manufacturer, model, name, device_profile::DeviceFlag::is_linn);
}

bool is_auralic_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  return profile_has(manufacturer, model, name, device_profile::DeviceFlag::is_auralic);
}

bool is_volumio_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  return profile_has(manufacturer, model, name, device_profile::DeviceFlag::is_volumio);
}

std::string select_dual_stack_transport(bool has_avtransport, bool has_openhome_playlist,
                                        const device_profile::DeviceProfile& profile, std::string_view friendly_name) {
  using device_profile::DeviceFlag;
  if (!has_openhome_playlist) return "upnp";
  if (profile.has(DeviceFlag::is_linn)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=openhome reason={}", friendly_name,
                     "linn_dual_stack");
    return "openhome";
  }
  if (profile.has(DeviceFlag::is_auralic)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=openhome reason={}", friendly_name,
                     "auralic_dual_stack");
    return "openhome";
  }
  if (!has_avtransport) return "openhome";
  if (profile.has(DeviceFlag::is_volumio)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=upnp_av reason=volumio_dual_stack",
                     friendly_name);
  }
  return "upnp";
}

}  // namespace corvane::discovery_logic::dual_stack_openhome
