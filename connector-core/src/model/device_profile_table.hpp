#pragma once
// The device-profile table: which maker, model, name and id strings set which DeviceProfile
// flags. It is matched once when a renderer's record is built from what discovery read; play-time
// code reads the flags and never lower-cases device strings itself.

#include <string_view>

#include "model/device_profile.hpp"
#include "model/stream_rejected_devices.hpp"

namespace corvane::device_profile {

struct DeviceStrings {
  std::string_view manufacturer;
  std::string_view model;
  std::string_view name;
  // The renderer id (a UDN for UPnP devices), for the vendors whose ids say who they are.
  std::string_view id;
};

DeviceProfile match_device_profile(const DeviceStrings& strings);

// Whether `profile` was matched from exactly these strings (a record edited after matching, or
// built by hand and never matched, is not).
bool is_matched_from(const DeviceProfile& profile, const DeviceStrings& strings);

// The fixture the profile was matched to, for the beacons that name it.
std::optional<stream_rejected_devices::StreamRejectedFixture> stream_rejected_fixture_of(const DeviceProfile& profile);
// The fixture the name alone matched.
std::optional<stream_rejected_devices::StreamRejectedFixture> stream_rejected_fixture_by_name_of(
    const DeviceProfile& profile);

}  // namespace corvane::device_profile
