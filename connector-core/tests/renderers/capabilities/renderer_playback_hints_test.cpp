#include "renderers/capabilities/renderer_playback_hints.hpp"

#include <gtest/gtest.h>

namespace corvane::renderer_capabilities::renderer_playback_hints {
namespace {

TEST(RendererPlaybackHints, lyngdorf_skips_volume_poll_by_name_or_maker_only) {
  EXPECT_TRUE(renderer_skips_volume_poll("x", "", "Lyngdorf Audio"));
  EXPECT_TRUE(renderer_skips_volume_poll("x", "LYNGDORF TDAI", ""));
  EXPECT_FALSE(renderer_skips_volume_poll("lyngdorf-id", "Amp", "Acme"));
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
