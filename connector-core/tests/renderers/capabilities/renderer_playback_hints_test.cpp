#include "renderers/capabilities/renderer_playback_hints.hpp"

#include <gtest/gtest.h>

namespace corvane::renderer_capabilities::renderer_playback_hints {
namespace {

TEST(RendererPlaybackHints, sonos_is_limited_by_name_maker_or_upper_case_rincon_id) {
  EXPECT_TRUE(is_limited_renderer_name("Living Room Sonos One", "", ""));
  EXPECT_TRUE(is_limited_renderer_name("", "Sonos, Inc.", ""));
  EXPECT_TRUE(is_limited_renderer_name("", "", "uuid:RINCON_000E58A0B1C201400"));
  EXPECT_FALSE(is_limited_renderer_name("", "", "uuid:rincon_000e58"));
  EXPECT_FALSE(is_limited_renderer_name("Kitchen", "Acme", "uuid:1"));
}

TEST(RendererPlaybackHints, lyngdorf_skips_volume_poll_by_name_or_maker_only) {
  EXPECT_TRUE(renderer_skips_volume_poll("x", "", "Lyngdorf Audio"));
  EXPECT_TRUE(renderer_skips_volume_poll("x", "LYNGDORF TDAI", ""));
  EXPECT_FALSE(renderer_skips_volume_poll("lyngdorf-id", "Amp", "Acme"));
}

TEST(RendererPlaybackHints, stop_before_set_follows_the_token_lists_by_field) {
  EXPECT_TRUE(renderer_needs_stop_before_set("LibreSync Speaker", "", "", ""));
  EXPECT_TRUE(renderer_needs_stop_before_set("", "Quentra", "", ""));
  EXPECT_FALSE(renderer_needs_stop_before_set("", "", "", "libresync"));  // name token, not an id token
  const StopBeforeSetTokens custom{.manufacturer = {}, .model = {"m9"}, .name = {}, .id = {}};
  EXPECT_TRUE(renderer_needs_stop_before_set("", "", "Acme M9", "", custom));
  EXPECT_FALSE(renderer_needs_stop_before_set("LibreSync Speaker", "", "", "", custom));
}

TEST(RendererPlaybackHints, transport_info_poll_is_skipped_for_own_client_families) {
  EXPECT_TRUE(renderer_skips_transport_info_poll("BlueSound-Node-1234", "upnp"));
  EXPECT_TRUE(renderer_skips_transport_info_poll("raat-10.0.0.4", "upnp"));
  EXPECT_TRUE(renderer_skips_transport_info_poll("uuid:1", "OpenHome"));
  EXPECT_FALSE(renderer_skips_transport_info_poll("uuid:1", "upnp"));
  EXPECT_FALSE(renderer_skips_transport_info_poll("uuid:1", "raat-bridge"));
}

}  // namespace
}  // namespace corvane::renderer_capabilities::renderer_playback_hints
