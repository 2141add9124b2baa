#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "advance/track_advance_listener.hpp"
#include "advance/advance_owner.hpp"
#include "transport/gapless_coverage.hpp"
#include "support/transport_test_support.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::advance_owner {
namespace {

using transport_test::RecordingWebview;
using transport_test::VirtualClock;
using namespace std::chrono_literals;

// The track advance as the application's transport side answers it, on the virtual clock.
struct InstalledAdvance {
  explicit InstalledAdvance(std::shared_ptr<transport_events::EventRoads> roads = transport_events::no_event_roads())
      : advance(std::move(roads), std::make_shared<transport_tasks::TaskRuntime>(), {},
                &advance_hooks::engine_track_advance) {
    set_clock_for_tests(&VirtualClock::now);
    transport_events::set_clock_for_tests(&VirtualClock::now);
  }
  ~InstalledAdvance() {
    set_clock_for_tests(nullptr);
    transport_events::set_clock_for_tests(&std::chrono::steady_clock::now);
  }

  transport::TransportAreas advance;
};

TEST(AdvanceOwner, only_an_active_chain_with_an_armed_next_owns_the_advance) {
  transport::TransportAreas advance;
  auto& owners = advance.advance_owner_state();
  EXPECT_EQ(owners.context_for("owner-none"), std::make_pair(false, false));
  for (const auto& [gapless, armed] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    owners.set_context("owner-flags", gapless, armed);
    EXPECT_EQ(engine_advance_may_proceed("owner-flags", AdvanceAttempt::EngineStateMonitor, gapless, armed),
              gapless && armed);
  }
  nlohmann::json fields = nlohmann::json::object();
  beacons::fleet_advance_owner_beacon_fields(advance, fields, "owner-beacon", true, true);
  EXPECT_EQ(fields["advance_owner"], "engine_native_chain");
  EXPECT_EQ(owners.context_for("owner-beacon"), std::make_pair(true, true));
  owners.clear_context("owner-beacon");
  EXPECT_EQ(owners.context_for("owner-beacon"), std::make_pair(false, false));
}

TEST(AdvanceOwner, web_sources_map_exactly) {
  // A PlayUri transition records a pending gapless boundary; the other sources leave it.
  for (const auto& [source, records] : {std::pair<std::optional<std::string>, bool>{"play_uri", true},
                                        {"Play_Uri", false},
                                        {"transitioning", false},
                                        {std::nullopt, false}}) {
    transport::TransportAreas advance;
    advance.gapless_coverage().mark_boundary_pending("owner-web");
    EXPECT_TRUE(track_transition::web::observe_track_transition_from_web(advance, "owner-web", "t1", source).ok());
    EXPECT_EQ(advance.gapless_coverage().take_boundary_pending("owner-web"), !records) << source.value_or("absent");
  }
}

TEST(AdvanceOwner, a_uri_change_or_a_transitioning_edge_is_a_transition) {
  const auto observed = [](std::optional<std::string_view> previous_uri, std::string_view uri,
                           std::string_view previous_state, std::string_view state) {
    transport::TransportAreas advance;
    auto& owners = advance.advance_owner_state();
    owners.put_stall_cell("owner-sample", StallWatchdogCell{1, std::nullopt});
    track_transition::observe_transport_sample(advance, "owner-sample", uri, previous_uri, previous_state, state);
    return !owners.take_stall_cell("owner-sample").has_value();  // a transition resets the watchdog
  };
  EXPECT_FALSE(observed("a", "a", "PAUSED_PLAYBACK", "PLAYING"));
  EXPECT_TRUE(observed("a", "b", "PLAYING", "PLAYING"));
  EXPECT_FALSE(observed("a", "", "PLAYING", "PLAYING"));
  EXPECT_FALSE(observed(std::nullopt, "b", "PLAYING", "PLAYING"));
  EXPECT_TRUE(observed("a", "a", "TRANSITIONING", "PLAYING"));
  EXPECT_TRUE(observed("a", "a", "PLAYING", "TRANSITIONING"));
}

TEST(AdvanceOwner, the_stall_watchdog_fires_once_ten_seconds_after_a_freeze_at_the_end) {
  RecordingWebview webview;
  InstalledAdvance installed(webview.roads());
  const std::string id = "owner-stall";
  transport_events::mark_track_wall_start(installed.advance, id);
  installed.advance.advance_owner_state().set_context(id, true, true);
  VirtualClock::advance(170s);
  EXPECT_FALSE(stall::try_engine_stall_watchdog_advance(installed.advance, id, 179800, 180000, "PLAYING", 180));
  VirtualClock::advance(9999ms);
  EXPECT_FALSE(stall::try_engine_stall_watchdog_advance(installed.advance, id, 179800, 180000, "PLAYING", 180));
  VirtualClock::advance(1ms);
  EXPECT_TRUE(stall::try_engine_stall_watchdog_advance(installed.advance, id, 179800, 180000, "PLAYING", 180));
  VirtualClock::advance(3s);
  EXPECT_FALSE(stall::try_engine_stall_watchdog_advance(installed.advance, id, 179800, 180000, "PLAYING", 180));
  const auto ended = webview.events("renderer-track-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload["source"], "stall-watchdog");
  EXPECT_EQ(ended[0].payload["durationSecs"], 180);
}

TEST(AdvanceOwner, the_watchdog_arms_only_near_a_usable_end_while_moving) {
  const struct {
    std::uint64_t position;
    std::uint64_t duration;
    std::string_view state;
    bool arms;
  } cases[] = {
      {100000, 180000, "PLAYING", false},  // far from the end
      {180000, 180000, "TRANSITIONING", true},
      {179800, 180000, "STOPPED", false},
      {200000, 500, "PLAYING", true},  // implausible duration already reached
      {200000, 0, "PLAYING", false},
  };
  transport::TransportAreas no_advance;
  for (const auto& item : cases) {
    no_advance.advance_owner_state().reset_stall_watchdog("owner-arm");
    (void)stall::try_engine_stall_watchdog_advance(no_advance, "owner-arm", item.position, item.duration, item.state, std::nullopt);
    const auto cell = no_advance.advance_owner_state().take_stall_cell("owner-arm");
    EXPECT_EQ(cell && cell->stalled_since.has_value(), item.arms) << item.position << " " << item.duration;
  }
}

}  // namespace
}  // namespace corvane::advance_owner
