#include "renderers/capabilities/renderer_playback_hints.hpp"

#include <gtest/gtest.h>

#include "model/device_profile_table.hpp"

namespace corvane::renderer_capabilities::renderer_playback_hints {
namespace {

device_profile::DeviceProfile profile_of(std::string_view manufacturer, std::string_view name, std::string_view id) {
  return device_profile::match_device_profile({.manufacturer = manufacturer, .model = {}, .name = name, .id = id});
}

TEST(RendererPlaybackHints, lyngdorf_skips_volume_poll_by_name_or_maker_only) {
  EXPECT_TRUE(renderer_skips_volume_poll(profile_of("Lyngdorf Audio", "", "x")));
  EXPECT_TRUE(renderer_skips_volume_poll(profile_of("", "LYNGDORF TDAI", "x")));
  EXPECT_FALSE(renderer_skips_volume_poll(profile_of("Acme", "Amp", "lyngdorf-id")));
}

TEST(RendererPlaybackHints, transport_info_poll_is_skipped_for_own_client_families) {
  const auto by_id = [](std::string_view id) { return profile_of("", "", id); };
  EXPECT_TRUE(renderer_skips_transport_info_poll(by_id("BlueSound-Node-1234"), "upnp"));
  EXPECT_TRUE(renderer_skips_transport_info_poll(by_id("raat-10.0.0.4"), "upnp"));
  EXPECT_TRUE(renderer_skips_transport_info_poll(by_id("uuid:1"), "OpenHome"));
  EXPECT_FALSE(renderer_skips_transport_info_poll(by_id("uuid:1"), "upnp"));
  EXPECT_FALSE(renderer_skips_transport_info_poll(by_id("uuid:1"), "raat-bridge"));
}

}  // namespace
}  // namespace corvane::renderer_capabilities::renderer_playback_hints
