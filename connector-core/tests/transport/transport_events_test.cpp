#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.hpp"
#include "support/transport_test_support.hpp"
#include "state/listening_evidence.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::transport_events {
namespace {

using transport_test::RecordingWebview;
using transport_test::VirtualClock;
using namespace std::chrono_literals;

TEST(TransportEventDelivery, without_a_main_window_the_latest_32_wait_for_the_next_page_load_in_order) {
  transport_tasks::TaskRuntime tasks;
  RecordingWebview webview(false);
  TransportEventDelivery delivery(webview.roads(), tasks);
  for (int i = 0; i < 40; ++i) delivery.emit_reload_safe("transport-state-changed", nlohmann::json{{"n", i}});
  std::vector<int> replayed;
  delivery.flush_pending_events([&](const PendingEvent& event) {
    EXPECT_EQ(event.event, "transport-state-changed");
    replayed.push_back(nlohmann::json::parse(event.payload_json)["n"].get<int>());
  });
  ASSERT_EQ(replayed.size(), 32u);
  EXPECT_EQ(replayed.front(), 8);
  EXPECT_EQ(replayed.back(), 39);
  int replayed_again = 0;
  delivery.flush_pending_events([&](const PendingEvent&) { ++replayed_again; });
  EXPECT_EQ(replayed_again, 0);
  EXPECT_TRUE(webview.events().empty());
}

TEST(TransportEventDelivery, a_page_that_takes_the_event_gets_it_once_and_nothing_is_queued) {
  transport_tasks::TaskRuntime tasks;
  RecordingWebview webview;
  TransportEventDelivery delivery(webview.roads(), tasks);
  delivery.emit_reload_safe("renderer-position-changed", nlohmann::json{{"rendererId", "r1"}, {"relTimeSecs", 3.5}});
  ASSERT_EQ(webview.events().size(), 1u);
  EXPECT_EQ(webview.events()[0].payload["relTimeSecs"], 3.5);
  EXPECT_TRUE(delivery.take_pending().empty());
}

TEST(TransportEventDelivery, each_delivery_keeps_its_own_queues) {
  transport_tasks::TaskRuntime tasks;
  TransportEventDelivery first(no_event_roads(), tasks);
  TransportEventDelivery second(no_event_roads(), tasks);
  first.emit_reload_safe("transport-state-changed", nlohmann::json{{"n", 1}});
  first.forward_transport_event("renderers-updated", nlohmann::json{{"n", 2}});
  EXPECT_TRUE(second.take_pending().empty());
  EXPECT_TRUE(second.take_pending_forward().empty());
  EXPECT_EQ(first.take_pending(), (std::vector<PendingEvent>{{"transport-state-changed", R"({"n":1})"}}));
  EXPECT_EQ(first.take_pending_forward(), (std::vector<PendingEvent>{{"renderers-updated", R"({"n":2})"}}));
}

// A service that is alive and records the lines sent to it, with the thread each came on.
struct LiveService final : NoEventRoads {
  bool service_is_alive() override { return true; }
  Status service_send_line(const std::string& line, std::chrono::milliseconds limit) override {
    EXPECT_EQ(limit, 2s);
    std::lock_guard lock(mutex);
    lines.push_back(line);
    relay_threads.push_back(thread_name::current());
    return {};
  }
  std::vector<std::string> sent_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;          // guarded by mutex
  std::vector<std::string> relay_threads;  // guarded by mutex
};

TEST(TransportEventDelivery, a_live_service_gets_the_undeliverable_event_as_one_relay_line_from_the_transport_pool) {
  transport_tasks::TaskRuntime tasks;
  const auto service = std::make_shared<LiveService>();
  TransportEventDelivery delivery(service, tasks);
  delivery.emit_reload_safe("renderer-track-ended", nlohmann::json{{"rendererId", "r1"}, {"source", "state"}});
  for (int i = 0; i < 200 && service->sent_lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(service->mutex);
  ASSERT_EQ(service->lines.size(), 1u);
  EXPECT_EQ(service->lines.front(),
            R"(relay_event {"event":"renderer-track-ended","payload":{"rendererId":"r1","source":"state"}})");
  // On the transport runtime's blocking pool, which outlives every relay, not a thread of its own.
  EXPECT_TRUE(service->relay_threads.front().starts_with("corvane-transport-blocking-")) << service->relay_threads.front();
  EXPECT_TRUE(delivery.take_pending().empty());
}

TEST(TransportEventDelivery, relayed_events_are_taken_only_under_the_names_that_travel_this_way) {
  transport_tasks::TaskRuntime tasks;
  RecordingWebview webview;
  TransportEventDelivery delivery(webview.roads(), tasks);
  delivery.emit_from_ipc_relay("transport-state-changed", nlohmann::json{{"rendererId", "r1"}, {"state", "PLAYING"}});
  delivery.emit_from_ipc_relay("corvane-ipc:answer", nlohmann::json{{"callId", "x"}});
  delivery.emit_from_ipc_relay("fda-permission-required", nlohmann::json::object());
  ASSERT_EQ(webview.events().size(), 1u);
  EXPECT_EQ(webview.events()[0].name, "transport-state-changed");
}

TEST(TransportEventForward, with_no_subscriber_the_latest_32_are_kept_oldest_first) {
  transport_tasks::TaskRuntime tasks;
  TransportEventDelivery delivery(no_event_roads(), tasks);
  for (int i = 0; i < 33; ++i) delivery.forward_transport_event("renderers-updated", nlohmann::json{{"n", i}});
  const auto kept = delivery.take_pending_forward();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front().payload_json, R"({"n":1})");
}

class TrackEndGate : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_tests(&VirtualClock::now);
  }

  RecordingWebview webview;
  transport_test::EngineOwnedTransport advance{webview.roads()};
};

TEST_F(TrackEndGate, a_user_stop_blocks_track_ends_for_10_seconds) {
  const std::string id = "gate-user-stop";
  mark_track_wall_start(advance, id);
  VirtualClock::advance(60s);
  mark_user_transport_stop(advance, id);
  VirtualClock::advance(9s);
  EXPECT_TRUE(track_end_emit_blocked(advance, id, "state"));
  VirtualClock::advance(1s);
  EXPECT_FALSE(track_end_emit_blocked(advance, id, "state"));
}

TEST_F(TrackEndGate, an_emitted_end_dedupes_others_for_15_seconds_and_its_event_carries_its_facts) {
  const std::string id = "gate-dedupe";
  mark_track_wall_start(advance, id);
  VirtualClock::advance(60s);
  ASSERT_TRUE(try_emit_renderer_track_ended(advance, id, "state", 0));
  const auto ended = webview.events("renderer-track-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload, (nlohmann::json{{"rendererId", id}, {"source", "state"}, {"durationSecs", 0},
                                              {"wallElapsedMs", 60000}}));
  VirtualClock::advance(14s);
  EXPECT_TRUE(track_end_emit_blocked(advance, id, "timer"));
  VirtualClock::advance(1s);
  EXPECT_FALSE(track_end_emit_blocked(advance, id, "timer"));
}

TEST_F(TrackEndGate, each_listener_keeps_its_own_marks_and_a_play_transition_clears_them) {
  // Two programs' listeners: a stop or an announced end on one never gates the other.
  const std::string id = "gate-own-marks";
  RecordingWebview other_webview;
  transport_test::EngineOwnedTransport other{other_webview.roads()};
  mark_track_wall_start(advance, id);
  mark_track_wall_start(other, id);
  VirtualClock::advance(60s);
  mark_user_transport_stop(advance, id);
  EXPECT_TRUE(user_transport_stop_active(advance, id));
  EXPECT_FALSE(user_transport_stop_active(other, id));
  ASSERT_TRUE(try_emit_renderer_track_ended(other, id, "state", 0));
  EXPECT_TRUE(track_end_emit_blocked(other, id, "state"));
  EXPECT_EQ(track_wall_elapsed_ms(advance, id), 60000u);
  // A new track: the stop and the announced end go, the wall start stays.
  clear_track_end_session(advance, id);
  clear_track_end_session(other, id);
  EXPECT_FALSE(track_end_emit_blocked(advance, id, "state"));
  EXPECT_FALSE(track_end_emit_blocked(other, id, "state"));
  EXPECT_EQ(track_wall_elapsed_ms(other, id), 60000u);
}

TEST_F(TrackEndGate, a_web_view_that_owns_the_advance_gets_no_engine_track_end) {
  advance.gate().owns = false;
  const std::string id = "gate-web-owner";
  mark_track_wall_start(advance, id);
  VirtualClock::advance(60s);
  EXPECT_FALSE(try_emit_renderer_track_ended(advance, id, "state", 180));
  EXPECT_TRUE(webview.events("renderer-track-ended").empty());
}

TEST_F(TrackEndGate, early_ends_within_8_seconds_are_told_apart_by_progress_and_duration) {
  struct Case {
    StartGraceSnapshot grace;
    std::optional<std::uint32_t> duration;
    bool emitted;
  };
  const Case cases[] = {
      {{0, 1200, 1200, 0}, 6, false},      // no progress
      {{0, 5600, 5600, 0}, 6, true},       // at the end of a 6 s track
      {{0, 5600, 5400, 0}, 6, false},      // before the end
      {{0, 5600, 5600, 0}, std::nullopt, false},  // no duration known
      {{0, 5600, 5600, 6000}, std::nullopt, true},  // the sampled duration counts
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "gate-early-" + std::to_string(n++);
    mark_track_wall_start(advance, id);
    VirtualClock::advance(5s);
    advance.gate().grace = c.grace;
    EXPECT_EQ(try_emit_renderer_track_ended(advance, id, "state", c.duration), c.emitted) << id;
  }
}

TEST(TrackEndSources, the_attempt_kind_follows_the_first_matching_word) {
  EXPECT_EQ(attempt_kind_for_source("timer-stall"), "engine_timer_monitor");
  EXPECT_EQ(attempt_kind_for_source("stall-watchdog"), "engine_stall_watchdog");
  EXPECT_EQ(attempt_kind_for_source("device-end"), "engine_device_end_signal");
  EXPECT_EQ(attempt_kind_for_source("state"), "engine_state_monitor");
}

TEST(ListeningEvidence, audible_time_counts_only_inside_a_session_and_completions_reset_on_a_user_stop) {
  static std::uint64_t now = 1000;
  listening_evidence::ListeningEvidence evidence([] { return now; });
  const std::string id = "evidence-1";
  evidence.on_transport_state(id, "PLAYING");
  now += 60000;
  evidence.on_transport_state(id, "STOPPED");
  EXPECT_EQ(evidence.snapshot(id).audible_ms, 0u);

  evidence.begin_listening_session(id);
  evidence.on_transport_state(id, "PLAYING");
  now += 2000;
  evidence.on_transport_state(id, "TRANSITIONING");
  now += 1000;
  EXPECT_EQ(evidence.snapshot(id).audible_ms, 3000u);
  EXPECT_TRUE(evidence.is_transport_audibly_playing(id));
  evidence.on_transport_state(id, "PAUSED_PLAYBACK");
  now += 5000;
  EXPECT_EQ(evidence.snapshot(id).audible_ms, 3000u);

  evidence.on_natural_track_completed(id);
  evidence.on_natural_track_completed(id);
  evidence.on_user_transport_stop(id);
  evidence.on_natural_track_completed(id);
  EXPECT_EQ(evidence.snapshot(id).consecutive_completions, 1u);
  EXPECT_EQ(evidence.active_renderer_id(), id);
  evidence.close_session(id);
  EXPECT_FALSE(evidence.has_open_session(id));
  EXPECT_EQ(evidence.active_renderer_id(), std::nullopt);
  EXPECT_FALSE(evidence.is_transport_audibly_playing("evidence-never-seen"));
}

TEST(ListeningEvidence, the_transport_events_of_one_listener_reach_only_its_own_records) {
  transport::TransportAreas playing;
  transport::TransportAreas other;
  const std::string id = "evidence-owner";
  playing.listening_evidence().begin_listening_session(id);
  other.listening_evidence().begin_listening_session(id);
  emit_transport_state_changed(playing, id, "PLAYING");
  ASSERT_TRUE(finalize_renderer_track_ended(playing, id, "state", std::nullopt, 0));
  EXPECT_TRUE(playing.listening_evidence().is_transport_audibly_playing(id));
  EXPECT_EQ(playing.listening_evidence().snapshot(id).consecutive_completions, 1u);
  EXPECT_FALSE(other.listening_evidence().is_transport_audibly_playing(id));
  EXPECT_EQ(other.listening_evidence().snapshot(id).consecutive_completions, 0u);
  mark_user_transport_stop(playing, id);
  EXPECT_FALSE(playing.listening_evidence().is_transport_audibly_playing(id));
  EXPECT_EQ(playing.listening_evidence().snapshot(id).consecutive_completions, 0u);
}

}  // namespace
}  // namespace corvane::transport_events
