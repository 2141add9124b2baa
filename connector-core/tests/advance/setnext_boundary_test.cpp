#include <gtest/gtest.h>

#include "transport/gapless_coverage.hpp"
#include "advance/setnext_boundary.hpp"
#include "advance/setnext_boundary_handler.hpp"
#include "advance/track_advance_listener.hpp"
#include "state/app_state_lock.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::setnext_boundary {
namespace {

using play_test::ScriptedRenderer;
using transport_test::RecordingWebview;

BoundaryPollVerdict verdict(std::string state, std::string device_uri, std::uint64_t elapsed,
                            std::string queued_uri = "http://h:8888/stream/sess2/t/2",
                            std::optional<std::string> device_title = std::nullopt,
                            std::optional<std::string> queued_title = std::nullopt) {
  const BoundaryPollSnapshot snapshot{std::move(state), std::move(device_uri), std::move(device_title)};
  return evaluate_boundary_poll_for_device(snapshot, queued_uri, queued_title, elapsed, kVerdictLimitMs, "", "", "");
}

TEST(SetNextBoundary, a_poll_verdict_by_state_uri_title_and_time) {
  using V = BoundaryPollVerdict;
  EXPECT_EQ(verdict("PLAYING", "  http://h:8888/stream/sess2/t/2 ", 0), V::DeviceAdvanced);
  EXPECT_EQ(verdict("PLAYING", "/music/b.flac", 0, "http://host/music/b.flac"), V::DeviceAdvanced);
  EXPECT_EQ(verdict("PLAYING", "http://other:8890/stream/sess2/x", 0), V::DeviceAdvanced);
  EXPECT_EQ(verdict("PLAYING", "http://h:8888/stream/sess1/t/1", 0, "http://h:8888/stream/sess2/t/2", "One", "Two"),
            V::Pending);
  EXPECT_EQ(verdict("PLAYING", "x", 0, "http://h/stream/s/t", " two ", "TWO"), V::DeviceAdvanced);
  EXPECT_EQ(verdict("PLAYING", "x", 0, "http://h/stream/s/t", "\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"), V::Pending);
  EXPECT_EQ(verdict("STOPPED", "x", 299), V::Pending);
  EXPECT_EQ(verdict("STOPPED", "x", 300), V::GiveUp);
  EXPECT_EQ(verdict("PLAYING", "http://h:8888/stream/sess1/t/1", 4999), V::Pending);
  EXPECT_EQ(verdict("PLAYING", "http://h:8888/stream/sess1/t/1", 5000), V::GiveUp);
  EXPECT_EQ(verdict("TRANSITIONING", "x", 7999), V::Pending);
  EXPECT_EQ(verdict("TRANSITIONING", "x", 8000), V::GiveUp);
  EXPECT_EQ(verdict("PAUSED_PLAYBACK", "http://h:8888/stream/sess2/t/2", 100), V::Pending);
}

TEST(SetNextBoundary, one_verification_per_renderer_and_its_active_window) {
  BoundaryVerifications verifications;
  EXPECT_FALSE(verifications.any_active());
  ASSERT_TRUE(verifications.begin("snb-once"));
  EXPECT_FALSE(verifications.begin("snb-once"));
  EXPECT_TRUE(verifications.begin("snb-other"));
  EXPECT_TRUE(verifications.is_active("snb-once"));
  verifications.end("snb-once");
  EXPECT_FALSE(verifications.is_active("snb-once"));
  EXPECT_TRUE(verifications.any_active());
  verifications.end("snb-other");
  EXPECT_FALSE(verifications.any_active());
  EXPECT_TRUE(verifications.begin("snb-once"));
}

// A renderer in the registry with a queued track, and the handler's tools on a scripted wire.
struct BoundaryRun {
  explicit BoundaryRun(std::string renderer_id,
                       std::shared_ptr<transport_events::EventRoads> roads = transport_events::no_event_roads())
      : id(std::move(renderer_id)),
        areas(std::make_shared<transport::TransportAreas>(std::move(roads),
                                                          std::make_shared<transport_tasks::TaskRuntime>(),
                                                          transport::TransportAreas::Parts{},
                                                          &advance_hooks::engine_track_advance)),
        state(transport_test::make_state(areas)) {
    queued.next_uri = "http://h:8888/stream/sess2/t/2";
    queued.track_uri = "/music/two.flac";
    queued.title = "Two";
    queued.duration_secs = 12;
    {
      auto locked = state->lock();
      auto& record = (*locked)->renderers[id];
      record.id = id;
      record.transport_type = "upnp";
      record.queued_next_uri = queued.next_uri;
      record.queued_next_source_uri = queued.track_uri;
      record.queued_next_title = queued.title;
      record.queued_next_number_b = queued.duration_secs;
    }
    renderer.track(12000, "http://h:8888/stream/sess1/t/1");
    tools.wire = renderer.wire();
    tools.prefetch_delivery_failed = [this](std::string_view) { return never_fetched; };
    tools.replay = [this](const commands::SharedState&, std::string_view, const playback_strategy::TrackParams& track) {
      replayed.push_back(track.uri);
      if (replay_error) return Result<std::string>(fail(*replay_error));
      renderer.state_from(renderer.now_ms(), "PLAYING");
      return Result<std::string>(std::string("set_and_play:1"));
    };
    tools.abort_all_monitors = [this](std::string_view) { ++monitors_aborted; };
    tools.start_monitor = [this](const commands::SharedState&, const commands::TransportMonitorInputs& inputs) {
      monitor_started = inputs;
    };
  }
  void handle() {
    commands::handle_setnext_armed_boundary(*areas, state, id, "http://r/avt", queued,
                                            tools.wire.now() - std::chrono::milliseconds(boundary_age_ms), tools);
  }
  bool still_queued() { return read_queued_setnext(*state, id).has_value(); }
  gapless_coverage::CoverageCounts coverage() { return areas->gapless_coverage().snapshot(id); }

  std::string id;
  std::shared_ptr<transport::TransportAreas> areas;
  commands::SharedState state;
  QueuedSetNext queued;
  ScriptedRenderer renderer;
  BoundaryTools tools;
  bool never_fetched = false;
  std::optional<std::string> replay_error;
  std::vector<std::string> replayed;
  int monitors_aborted = 0;
  std::optional<commands::TransportMonitorInputs> monitor_started;
  std::uint64_t boundary_age_ms = 0;
};

TEST(SetNextBoundaryHandler, a_renderer_stopped_on_the_queued_track_is_nudged_and_counted_gapless) {
  RecordingWebview webview;
  BoundaryRun run("snb-nudge", webview.roads());
  run.renderer.state_from(0, "STOPPED");
  run.renderer.track_uri_from(0, run.queued.next_uri);
  run.renderer.state_from(100, "PLAYING");  // after the Play
  run.handle();
  EXPECT_EQ(run.renderer.count("Play"), 1);
  EXPECT_FALSE(run.still_queued());
  const auto moved = webview.events("renderer-position-changed");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].payload["setnextOwner"], "device");
  EXPECT_EQ(run.coverage(), (gapless_coverage::CoverageCounts{1, 0, 0}));
}

TEST(SetNextBoundaryHandler, a_renderer_stopped_on_the_finished_track_is_never_nudged_and_the_queued_one_replayed) {
  RecordingWebview webview;
  BoundaryRun run("snb-replay", webview.roads());
  run.renderer.state_from(0, "STOPPED");  // still the finished track
  run.handle();
  EXPECT_EQ(run.renderer.count("Play"), 0);
  EXPECT_EQ(run.replayed, std::vector<std::string>{"/music/two.flac"});
  EXPECT_EQ(run.monitors_aborted, 1);
  ASSERT_TRUE(run.monitor_started);
  EXPECT_EQ(run.monitor_started->duration_secs, 12u);
  EXPECT_FALSE(run.still_queued());
  EXPECT_EQ(run.coverage(), (gapless_coverage::CoverageCounts{0, 1, 0}));
  EXPECT_TRUE(webview.events("renderer-track-ended").empty());
}

TEST(SetNextBoundaryHandler, failed_replays_and_old_boundaries_hand_the_end_to_the_web_view) {
  RecordingWebview webview;
  BoundaryRun exhausted("snb-exhausted", webview.roads());
  exhausted.renderer.state_from(0, "STOPPED");
  exhausted.replay_error = "B";
  exhausted.handle();
  EXPECT_EQ(exhausted.replayed.size(), 2u);
  const auto failed = webview.events("boundary-auto-resume-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["message"], "SetNext boundary handoff failed; connector auto-resume exhausted: B");
  EXPECT_FALSE(exhausted.monitor_started);

  BoundaryRun old("snb-old");
  old.renderer.state_from(0, "STOPPED");
  old.boundary_age_ms = 8001;
  old.handle();
  EXPECT_TRUE(old.replayed.empty());
  EXPECT_EQ(old.monitors_aborted, 0);
}

TEST(SetNextBoundaryHandler, a_prefetch_never_delivered_skips_the_verification) {
  BoundaryRun run("snb-prefetch");
  run.never_fetched = true;
  run.handle();
  EXPECT_TRUE(run.renderer.sent().empty());
  EXPECT_EQ(run.coverage(), (gapless_coverage::CoverageCounts{0, 1, 0}));
}

TEST(SetNextBoundaryHandler, a_user_stop_ends_the_verification_without_fallback) {
  BoundaryRun run("snb-user-stop");
  run.renderer.state_from(0, "PLAYING");  // the old track, for now
  transport_events::mark_user_transport_stop(*run.areas, run.id);
  run.handle();
  EXPECT_TRUE(run.replayed.empty());
  EXPECT_FALSE(run.areas->boundary_verifications().is_active(run.id));
  EXPECT_TRUE(run.still_queued());
}

TEST(SetNextBoundaryHandler, a_queued_track_taken_while_playing_is_the_current_one) {
  RecordingWebview webview;
  BoundaryRun run("snb-playing", webview.roads());
  soap::PositionInfo position;
  position.track_uri = "http://h:8888/stream/sess1/t/1";
  EXPECT_FALSE(note_queued_track_taken(*run.areas, run.state, run.id, "PLAYING", position));
  position.track_uri = run.queued.next_uri;
  EXPECT_FALSE(note_queued_track_taken(*run.areas, run.state, run.id, "STOPPED", position));
  EXPECT_TRUE(note_queued_track_taken(*run.areas, run.state, run.id, "PLAYING", position));
  EXPECT_FALSE(run.still_queued());
  EXPECT_FALSE(note_queued_track_taken(*run.areas, run.state, run.id, "PLAYING", position));
  EXPECT_EQ(webview.events("renderer-position-changed").size(), 1u);
}

TEST(SetNextBoundaryHandler, a_verification_running_on_the_listener_owns_the_queued_track) {
  BoundaryRun run("snb-owned");
  soap::PositionInfo position;
  position.track_uri = run.queued.next_uri;
  auto& verifications = run.areas->boundary_verifications();
  ASSERT_TRUE(verifications.begin(run.id));
  EXPECT_TRUE(run.areas->boundary_advance()->is_boundary_verification_active(run.id));
  EXPECT_FALSE(note_queued_track_taken(*run.areas, run.state, run.id, "PLAYING", position));
  EXPECT_TRUE(run.still_queued());
  verifications.end(run.id);
  EXPECT_TRUE(note_queued_track_taken(*run.areas, run.state, run.id, "PLAYING", position));
  EXPECT_FALSE(verifications.is_active(run.id));
}

}  // namespace
}  // namespace corvane::setnext_boundary
