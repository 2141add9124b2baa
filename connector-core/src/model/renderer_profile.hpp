#pragma once
// A renderer record's device profile: matched in place when the record is built or its
// description is read, and read by discovery, the registry and the play and transport roads.

#include "model/device_profile_table.hpp"
#include "model/renderer.hpp"

namespace corvane::renderer {

device_profile::DeviceStrings device_strings_of(const Renderer& record);

void match_device_profile(Renderer& record);

// The stored profile while it still belongs to the record's strings, else matched now (a record
// built or edited by hand after matching).
device_profile::DeviceProfile device_profile_of(const Renderer& record);

}  // namespace corvane::renderer
