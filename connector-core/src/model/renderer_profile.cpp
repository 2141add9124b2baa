#include "model/renderer_profile.hpp"

namespace corvane::renderer {

device_profile::DeviceStrings device_strings_of(const Renderer& record) {
  return {.manufacturer = record.manufacturer, .model = record.model, .name = record.name, .id = record.id};
}

void match_device_profile(Renderer& record) {
  record.profile = device_profile::match_device_profile(device_strings_of(record));
}

device_profile::DeviceProfile device_profile_of(const Renderer& record) {
  const auto strings = device_strings_of(record);
  if (device_profile::is_matched_from(record.profile, strings)) return record.profile;
  return device_profile::match_device_profile(strings);
}

}  // namespace corvane::renderer
