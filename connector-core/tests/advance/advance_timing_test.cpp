#include <gtest/gtest.h>

#include "advance/advance_owner.hpp"
#include "advance/advance_timing.hpp"
#include "advance/plain_advance_confirm.hpp"
#include "advance/track_advance_listener.hpp"
#include "support/transport_test_support.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::advance_timing {
namespace {

using transport_test::RecordingWebview;
using transport_test::VirtualClock;
using namespace std::chrono_literals;

struct EngineOwned {
  explicit EngineOwned(const std::string& id,
                       std::shared_ptr<transport_events::EventRoads> roads = transport_events::no_event_roads())
      : advance(std::move(roads), std::make_shared<transport_tasks::TaskRuntime>(), {},
                &advance_hooks::engine_track_advance) {
    transport_events::set_clock_for_tests(&VirtualClock::now);
    advance.advance_owner_state().set_context(id, true, true);
    transport_events::mark_track_wall_start(advance, id);
  }
  ~EngineOwned() { transport_events::set_clock_for_tests(&std::chrono::steady_clock::now); }

  transport::TransportAreas advance;
};

TEST(AdvanceTiming, the_previous_tracks_end_is_ignored_until_the_new_track_has_begun) {
  const std::string id = "timing-stale";
  StartGraceTable start_grace;
  start_grace.note_start_grace_sample(id, 239800, 240000, "a");
  start_grace.reset_start_grace(id);
  EXPECT_TRUE(start_grace.is_stale_previous_duration_sample(id, 239800));
  start_grace.note_start_grace_sample(id, 30000, 180000, "b");  // recorded, still armed
  EXPECT_EQ(start_grace.start_grace_snapshot(id).last_position_ms, 30000u);
  EXPECT_TRUE(start_grace.is_stale_previous_duration_sample(id, 239800));
  start_grace.note_start_grace_sample(id, 4000, 180000, "");
  EXPECT_FALSE(start_grace.is_stale_previous_duration_sample(id, 239800));
  EXPECT_FALSE(start_grace.start_grace_uri_changed(id));  // "b" is both the first and the last URI
  EXPECT_FALSE(start_grace.is_stale_previous_duration_sample("timing-never-seen", 239800));
}

TEST(AdvanceTiming, stopped_ends_by_position_or_wall_clock) {
  RecordingWebview webview;
  const std::string id = "timing-stopped";
  EngineOwned owned(id, webview.roads());
  VirtualClock::advance(3s);
  EXPECT_FALSE(try_stopped_advance(owned.advance, id, "STOPPED ", 178500, 180000, 3000));
  EXPECT_FALSE(try_stopped_advance(owned.advance, id, "stopped", 178500, 180000, 3000));
  EXPECT_FALSE(try_stopped_advance(owned.advance, id, "STOPPED", 60000, 0, 3000));
  EXPECT_TRUE(try_stopped_advance(owned.advance, id, "STOPPED", 178500, 180000, 3000));  // the device's end beats the grace
  auto ended = webview.events("renderer-track-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload["source"], "device-end-signal");
  EXPECT_EQ(ended[0].payload["durationSecs"], 180);

  const std::string wall = "timing-wall";
  EngineOwned wall_owned(wall, webview.roads());
  VirtualClock::advance(100s);
  EXPECT_FALSE(try_stopped_advance(wall_owned.advance, wall, "STOPPED", 60000, 180000, 100000));
  VirtualClock::advance(78s);
  EXPECT_TRUE(try_stopped_advance(wall_owned.advance, wall, "STOPPED", 60000, 180000, 178000));
  ended = webview.events("renderer-track-ended");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1].payload["source"], "stopped-wall-clock");
}

TEST(AdvanceTiming, an_early_end_needs_evidence_that_the_track_played) {
  const struct {
    std::string id;
    std::uint64_t last;
    std::string last_uri;
    std::chrono::seconds after;
    bool emitted;
  } cases[] = {
      {"timing-early-none", 900, "a", 5s, false},     // stopped_without_progress
      {"timing-early-short", 4000, "a", 5s, false},   // stopped_before_end
      {"timing-early-other", 4000, "b", 5s, true},    // another track now
      {"timing-early-late", 900, "a", 9s, true},      // past the grace
  };
  for (const auto& item : cases) {
    EngineOwned owned(item.id);
    owned.advance.start_grace()->note_start_grace_sample(item.id, 0, 180000, "a");
    owned.advance.start_grace()->note_start_grace_sample(item.id, item.last, 180000, item.last_uri);
    VirtualClock::advance(item.after);
    EXPECT_EQ(emit::try_emit_renderer_track_ended_with_signal(owned.advance, item.id, "state", std::nullopt, std::nullopt),
              item.emitted)
        << item.id;
  }
}

TEST(AdvanceTiming, a_boundary_end_marks_a_plain_advance_only_for_upnp_renderers) {
  auto state = transport_test::make_state();
  {
    auto locked = state->lock();
    (*locked)->renderers["timing-upnp"].transport_type = "upnp";
    (*locked)->renderers["timing-oh"].transport_type = "openhome";
  }
  for (const auto& [id, marked] : {std::pair<std::string, bool>{"timing-upnp", true}, {"timing-oh", false},
                                   {"timing-missing", false}}) {
    EngineOwned owned(id);
    VirtualClock::advance(10s);
    EXPECT_TRUE(try_emit_boundary_track_ended_with_signal(owned.advance, state, id, "state", 180, std::nullopt)) << id;
    EXPECT_EQ(owned.advance.plain_advance_watches().take_pending(id).has_value(), marked) << id;
  }
}

}  // namespace
}  // namespace corvane::advance_timing
