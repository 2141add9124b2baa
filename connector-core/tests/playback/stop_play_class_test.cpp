// The play after a set URI, and the stop-and-settle before a new URI.
#include <gtest/gtest.h>

#include "model/device_profile_table.hpp"
#include "playback/stop_play_class.hpp"
#include "proxy/listener.hpp"
#include "support/scripted_play_wire.hpp"

namespace corvane::stop_play_class {
namespace {

using play_test::ScriptedRenderer;

TEST(PreSetStop, settled_renderer_leaves_the_wait_at_the_first_poll) {
  ScriptedRenderer renderer;
  renderer.state_from(0, "PAUSED_PLAYBACK");
  pre_set_stop::stop_and_wait_before_set_uri(renderer.wire(), "http://x/c", "Kitchen");
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"Stop", "GetTransportInfo"}));
}

TEST(PreSetStop, playing_renderer_is_given_the_cap_then_left_alone) {
  ScriptedRenderer renderer;
  renderer.state_from(0, "PLAYING");
  renderer.answers("Stop", {"SOAP error 500: nope"});
  pre_set_stop::stop_and_wait_before_set_uri(renderer.wire(), "http://x/c", "Kitchen");
  EXPECT_EQ(renderer.count("GetTransportInfo"), 16);
  EXPECT_EQ(renderer.now_ms(), 1500u);
}

TEST(PlayAfterSet, auto_starting_renderer_gets_no_play) {
  ScriptedRenderer renderer;
  proxy::ProxyRuntime proxy_runtime;
  const auto auto_starting =
      device_profile::match_device_profile(
          {.manufacturer = "Electrocompaniet", .model = "ECM 1", .name = "Hall", .id = {}});
  ASSERT_TRUE(upnp_play_after_set_if_needed(renderer.wire(), nullptr, proxy_runtime, "http://x/c", auto_starting,
                                            "Electrocompaniet", "Hall"));
  EXPECT_EQ(renderer.count("Play"), 0);
  renderer.state_from(0, "STOPPED");
  const auto plain = device_profile::match_device_profile(
      {.manufacturer = "Acme", .model = "Box", .name = "Kitchen", .id = {}});
  ASSERT_TRUE(upnp_play_after_set_if_needed(renderer.wire(), nullptr, proxy_runtime, "http://x/c", plain, "Acme",
                                            "Kitchen"));
  EXPECT_EQ(renderer.count("Play"), 1);
}

}  // namespace
}  // namespace corvane::stop_play_class
