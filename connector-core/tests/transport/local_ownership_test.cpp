#include "transport/local_ownership.hpp"

#include <gtest/gtest.h>

#include "state/app_state_lock.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using transport_test::make_state;
using transport_test::put;
using transport_test::upnp_renderer;

std::optional<std::string> active_of(const SharedState& state) {
  auto locked = state->lock();
  return locked ? (*locked)->active_renderer_id : std::nullopt;
}

void make_active(const SharedState& state, const std::string& id) {
  if (auto locked = state->lock()) (*locked)->active_renderer_id = id;
}

// The playing network renderer is stopped by its family and is no longer the active one; a
// local-native or unknown active renderer is left alone.
TEST(LocalOwnership, the_active_network_renderer_is_stopped_by_its_family_before_local_play) {
  struct Case {
    std::string name;
    bool has_control_url;
    bool has_playlist_url;
    std::string transport_type;
    std::vector<std::string> actions;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"upnp", true, true, "upnp", {"Stop"}, true},
      {"openhome-only", false, true, "upnp", {"Stop"}, true},
      {"no control at all", false, false, "upnp", {}, true},
      {"local-native", false, false, "local-native", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = make_state();
    auto r = upnp_renderer("own-" + c.name);
    if (!c.has_control_url) r.control_url.clear();
    if (c.has_playlist_url) r.openhome_playlist_url = "http://192.168.1.40:49152/Playlist/control";
    r.transport_type = c.transport_type;
    put(*state, r);
    make_active(state, r.id);
    ScriptedRenderer renderer;
    stop_active_network_for_local_ownership(state->transport(), state, renderer.wire());
    EXPECT_EQ(renderer.actions(), c.actions);
    EXPECT_EQ(active_of(state).has_value(), !c.cleared);
  }
  // No active renderer, or one no longer known: nothing is sent.
  const auto state = make_state();
  ScriptedRenderer renderer;
  stop_active_network_for_local_ownership(state->transport(), state, renderer.wire());
  make_active(state, "gone");
  stop_active_network_for_local_ownership(state->transport(), state, renderer.wire());
  EXPECT_TRUE(renderer.actions().empty());
  EXPECT_EQ(active_of(state), std::optional<std::string>("gone"));
}

// A renderer that does not answer Stop still gives up ownership.
TEST(LocalOwnership, a_failed_stop_still_clears_the_active_renderer) {
  const auto state = make_state();
  put(*state, upnp_renderer("own-deaf"));
  make_active(state, "own-deaf");
  ScriptedRenderer renderer;
  renderer.always_fail("Stop", "connection refused");
  stop_active_network_for_local_ownership(state->transport(), state, renderer.wire());
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"Stop"}));
  EXPECT_FALSE(active_of(state).has_value());
}

}  // namespace
}  // namespace corvane::commands
