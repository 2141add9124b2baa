#pragma once
// The device-profile table: which maker, model and name strings set which DeviceProfile flags.
// It is matched once when a renderer's record is built or registered; play-time code reads the
// flags and never lower-cases device strings itself.

#include <cstdint>
#include <string_view>

#include "renderers/device_profile.hpp"
#include "renderers/renderer.hpp"

namespace corvane::renderer {

struct DeviceStrings {
  std::string_view manufacturer;
  std::string_view model;
  std::string_view name;
  // The renderer id (a UDN for UPnP devices), for the vendors whose ids say who they are.
  std::string_view id;
};

DeviceProfile match_device_profile(const DeviceStrings& strings);

// The profile of a record, matched in place (on registration and when its description is read).
void match_device_profile(Renderer& record);

// The record's profile: the stored one while it still belongs to the record's strings, else
// matched now (a record built or edited by hand after registration).
DeviceProfile device_profile_of(const Renderer& record);

}  // namespace corvane::renderer
