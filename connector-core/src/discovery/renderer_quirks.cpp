#include "discovery/renderer_quirks.hpp"

#include "model/device_profile_table.hpp"

namespace corvane {

namespace kef_w2_volume {

bool is_w2_platform(std::string_view manufacturer, std::string_view model, std::string_view name) {
  return device_profile::match_device_profile(
             {.manufacturer = manufacturer, .model = model, .name = name, .id = {}})
      .has(device_profile::DeviceFlag::is_kef_w2_platform);
}

}  // namespace kef_w2_volume

namespace stop_for_pause {

bool renderer_uses_stop_for_pause(std::string_view name, std::string_view manufacturer, std::string_view model) {
  return device_profile::match_device_profile(
             {.manufacturer = manufacturer, .model = model, .name = name, .id = {}})
      .has(device_profile::DeviceFlag::uses_stop_for_pause);
}

}  // namespace stop_for_pause
}  // namespace corvane
