#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "advance/setnext_boundary.hpp"
#include "discovery/probe_requests.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_monitor.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using transport_test::RecordingWebview;
using namespace std::chrono_literals;

constexpr std::uint64_t kCycleMs = 3000;

struct MonitorRun {
  explicit MonitorRun(std::string id, std::uint32_t duration_secs = 60,
                      std::shared_ptr<transport::TransportAreas> transport =
                          transport::transport_without_parts())
      : id(std::move(id)),
        state(transport_test::make_state(std::move(transport))),
        monitor(state->transport(), state,
                TransportMonitorInputs{this->id, "http://r/avt", duration_secs, false, false},
                renderer.wire(), [this](bool holds) { power_holds.push_back(holds); }) {}

  TransportMonitor::Next cycle() {
    renderer.advance(kCycleMs);
    return monitor.cycle();
  }

  std::string id;
  std::shared_ptr<app_state_lock::AppStateLock> state;
  ScriptedRenderer renderer;
  std::vector<bool> power_holds;
  TransportMonitor monitor;
};

TEST(TransportMonitor, a_playing_renderer_is_reported_at_once_then_its_position_every_second_cycle) {
  RecordingWebview webview;
  MonitorRun run("monitor-playing", 60, webview.transport());
  run.renderer.state_from(0, "PLAYING");
  run.renderer.track(60000, "http://proxy/stream/abc/t/e");
  for (std::uint64_t at = 0; at <= 30000; at += 1000) run.renderer.rel_time_from(at, at);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);

  const auto states = webview.events("transport-state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload, (nlohmann::json{{"rendererId", "monitor-playing"}, {"state", "PLAYING"}}));
  const auto positions = webview.events("renderer-position-changed");
  ASSERT_EQ(positions.size(), 3u);  // cycles 1, 3 and 5
  EXPECT_EQ(positions[0].payload["relTimeSecs"], 3.0);
  EXPECT_EQ(positions[1].payload["relTimeSecs"], 9.0);
  EXPECT_EQ(positions[2].payload["relTimeSecs"], 15.0);
  EXPECT_EQ(positions[2].payload["trackDurationSecs"], 60.0);
  EXPECT_EQ(positions[2].payload["trackUri"], "http://proxy/stream/abc/t/e");
  EXPECT_EQ(positions[2].payload["transportState"], "PLAYING");
  EXPECT_TRUE(positions[2].payload["trackTitle"].is_null());
}

TEST(TransportMonitor, a_poll_override_sets_the_cycle_and_positions_stay_at_every_second_cycle) {
  const MonitorTimings compiled = monitor_timings(timing_overrides::TimingOverrides{});
  EXPECT_EQ(compiled.cycle, kMonitorCycle);
  EXPECT_EQ(compiled.position_spacing, std::chrono::milliseconds(kPositionEventSpacingMs));
  for (const auto poll : {3000ms, 1000ms, 250ms, 7ms}) {
    timing_overrides::TimingOverrides overrides;
    overrides.transport_monitor_cycle = poll;
    const MonitorTimings timings = monitor_timings(overrides);
    EXPECT_EQ(timings.cycle, poll);
    EXPECT_GT(timings.position_spacing, poll) << poll.count();
    EXPECT_LE(timings.position_spacing, 2 * poll) << poll.count();
  }
}

TEST(TransportMonitor, the_end_of_a_track_is_announced_and_the_monitor_leaves_on_the_third_idle_cycle) {
  RecordingWebview webview;
  const auto advance = std::make_shared<transport_test::EngineOwnedTransport>(webview.roads());
  MonitorRun run("monitor-end", 60, advance);
  run.renderer.state_from(0, "PLAYING");
  run.renderer.state_from(7000, "STOPPED");
  run.renderer.track(6000, "http://proxy/stream/abc/t/e");
  run.renderer.rel_time_from(0, 5500);
  transport_events::set_clock_for_tests(&transport_test::VirtualClock::now);
  transport_events::mark_track_wall_start(*advance, "monitor-end");
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // 3 s: PLAYING, position 5.5 of 6
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // 6 s
  // The track has played past the early-end window by the gate's clock.
  transport_test::VirtualClock::advance(10s);
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // 9 s: STOPPED, end announced, idle 1
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // idle 2
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Exit);      // idle 3
  const auto ended = webview.events("renderer-track-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload["source"], "state");
  const auto states = webview.events("transport-state-changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload["state"], "STOPPED");
}

TEST(TransportMonitor, a_renderer_that_stops_answering_ends_its_monitor_after_ten_cycles) {
  RecordingWebview webview;
  MonitorRun run("monitor-silent", 60, webview.transport());
  run.renderer.always_fail("GetTransportInfo", "error sending request: timed out");
  for (std::uint32_t i = 1; i < kUnreachableExitPolls; ++i) EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Exit);
  EXPECT_TRUE(webview.events().empty());
}

TEST(TransportMonitor, a_playing_renderer_that_stops_answering_is_reported_stopped_and_no_longer_active) {
  RecordingWebview webview;
  const auto state = transport_test::make_state(webview.transport());
  (*state->lock())->active_renderer_id = "monitor-gone";
  ScriptedRenderer renderer;
  renderer.state_from(0, "PLAYING");
  renderer.track(60000, "http://proxy/stream/abc/t/e");
  renderer.rel_time_from(0, 1000);
  TransportMonitor monitor(state->transport(), state, TransportMonitorInputs{"monitor-gone", "http://r/avt", 60, false, false},
                           renderer.wire(), [](bool) {});
  renderer.advance(kCycleMs);
  EXPECT_EQ(monitor.cycle(), TransportMonitor::Next::Continue);
  EXPECT_TRUE(keepalive::probe_requests_of(*state).take().empty());
  renderer.always_fail("GetTransportInfo", "error sending request: connection refused");
  // The first unanswered poll asks the keepalive for a probe; the later ones ask nothing more.
  renderer.advance(kCycleMs);
  EXPECT_EQ(monitor.cycle(), TransportMonitor::Next::Continue);
  EXPECT_EQ(keepalive::probe_requests_of(*state).take(), std::vector<std::string>{"monitor-gone"});
  TransportMonitor::Next next = TransportMonitor::Next::Continue;
  for (std::uint32_t i = 0; i < kUnreachableExitPolls && next == TransportMonitor::Next::Continue; ++i) {
    renderer.advance(kCycleMs);
    next = monitor.cycle();
  }
  EXPECT_EQ(next, TransportMonitor::Next::Exit);
  const auto states = webview.events("transport-state-changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].payload, (nlohmann::json{{"rendererId", "monitor-gone"}, {"state", "STOPPED"}}));
  EXPECT_FALSE((*state->lock())->active_renderer_id.has_value());
  EXPECT_TRUE(keepalive::probe_requests_of(*state).take().empty());
}

TEST(TransportMonitor, a_paused_renderer_holds_no_power_and_is_let_go_after_the_paused_limit) {
  MonitorRun run("monitor-paused");
  run.renderer.state_from(0, "PLAYING");
  run.renderer.state_from(4000, "PAUSED_PLAYBACK");
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);
  EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);
  EXPECT_EQ(run.power_holds, std::vector<bool>{false});
  const auto cycles = std::chrono::duration_cast<std::chrono::milliseconds>(kPausedLimit).count() / kCycleMs;
  TransportMonitor::Next next = TransportMonitor::Next::Continue;
  std::uint64_t ran = 0;
  while (next == TransportMonitor::Next::Continue && ran <= static_cast<std::uint64_t>(cycles) + 1) {
    next = run.cycle();
    ++ran;
  }
  EXPECT_EQ(next, TransportMonitor::Next::Exit);
  EXPECT_GE(ran, static_cast<std::uint64_t>(cycles) - 1);
}

TEST(TransportMonitor, a_timer_mode_monitor_without_a_duration_ends_after_its_limit) {
  ScriptedRenderer renderer;
  const auto state = transport_test::make_state();
  TransportMonitor monitor(state->transport(), state,
                           TransportMonitorInputs{"monitor-timer", "http://r/avt", 0, true, false}, renderer.wire());
  renderer.advance(std::chrono::duration_cast<std::chrono::milliseconds>(kUnknownDurationLimit).count() - 1000);
  EXPECT_EQ(monitor.cycle(), TransportMonitor::Next::Continue);
  renderer.advance(2000);
  EXPECT_EQ(monitor.cycle(), TransportMonitor::Next::Exit);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 0);
}

// The renderer plays a 60 s track from the proxy's session "fail-<case>"; `script` adds what
// happens later, in virtual time.
struct LaterFailureCase {
  std::string name;
  // Its stops of ours go through `transport`, the one the monitor's state holds.
  // What the proxy saw of the session's fetches goes to `watches`, the monitor's state's.
  std::function<void(ScriptedRenderer&, const std::string& session_id, const std::string& renderer_id,
                     transport::TransportAreas& transport, proxy::NetworkSessionWatches& watches)>
      script;
  // Empty when the page must see no error.
  std::string error_contains;
  // The parts of the transport side the monitor's state is built with.
  std::function<transport::TransportAreas::Parts()> parts = [] { return transport::TransportAreas::Parts{}; };
};

// One track queued by SetNext, taken once: by the boundary's hand-over after a stop, or by a
// renderer that moved to it and plays on.
struct OneQueuedTrack {
  static constexpr std::string_view kUri = "http://proxy/stream/next/t/e";
  std::mutex mutex;
  bool queued = true;
  int hand_overs = 0;
  std::vector<std::string> taken_while;
};

// A track advance with the next track queued by SetNext on every renderer: always, or until
// `track` is taken.
class QueuedNextAdvance final : public transport::MonitorAdvance {
 public:
  explicit QueuedNextAdvance(std::shared_ptr<OneQueuedTrack> track = nullptr) : track_(std::move(track)) {}
  std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const transport::SharedState&,
                                                                     std::string_view) override {
    if (track_) {
      std::lock_guard lock(track_->mutex);
      if (!track_->queued) return std::nullopt;
    }
    setnext_boundary::QueuedSetNext queued;
    queued.track_uri = queued.next_uri = std::string(OneQueuedTrack::kUri);
    return queued;
  }
  void set_advance_context(std::string_view, bool, bool) override {}
  void clear_advance_context(std::string_view) override {}
  void observe_transport_sample(std::string_view, std::string_view, std::optional<std::string_view>, std::string_view,
                                std::string_view) override {}
  void observe_gapless_state(std::string_view, std::string_view) override {}
  bool try_engine_stall_watchdog_advance(std::string_view, std::uint64_t, std::uint64_t, std::string_view,
                                         std::optional<std::uint32_t>) override {
    return false;
  }
  bool try_stopped_advance(std::string_view, std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) override {
    return false;
  }

 private:
  std::shared_ptr<OneQueuedTrack> track_;
};

std::string stream_url_of(const std::string& session_id) { return "http://proxy/stream/" + session_id + "/t/e"; }

void playing_from_start(ScriptedRenderer& renderer, const std::string& session_id, std::uint64_t until_ms) {
  renderer.state_from(0, "PLAYING");
  renderer.track(60000, stream_url_of(session_id));
  for (std::uint64_t at = 0; at <= until_ms; at += 1000) renderer.rel_time_from(at, at);
}

TEST(TransportMonitor, a_later_failure_of_a_started_track_reaches_the_page_and_nothing_else_does) {
  const std::vector<LaterFailureCase> cases = {
      {"stopped_mid_track",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 20000);
         r.state_from(20000, "STOPPED");
       },
       "the renderer stopped at 15s of 60s"},
      {"stream_broke_off_while_playing",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches& watches) {
         playing_from_start(r, session, 12000);
         proxy::note_network_session_failed(watches, session,
                                            "the stream's upstream broke off: connection reset");
       },
       "the stream's upstream broke off: connection reset"},
      {"end_of_the_track",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 20000);
         r.track(20000, stream_url_of(session));
         r.state_from(21000, "STOPPED");
       },
       ""},
      {"pause_on_the_renderer",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 20000);
         r.state_from(20000, "PAUSED_PLAYBACK");
       },
       ""},
      {"stop_of_ours",
       [](ScriptedRenderer& r, const std::string& session, const std::string& id, transport::TransportAreas& transport, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 20000);
         r.state_from(20000, "STOPPED");
         transport_events::mark_user_transport_stop(transport, id);
       },
       ""},
      {"seek",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 11000);
         r.state_from(12000, "TRANSITIONING");
         r.state_from(14000, "PLAYING");
         for (std::uint64_t at = 12000; at <= 30000; at += 1000) r.rel_time_from(at, 40000 + at - 12000);
       },
       ""},
      {"setnext_hand_over",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) {
         playing_from_start(r, session, 20000);
         r.state_from(20000, "STOPPED");
       },
       "",
       [] {
         transport::TransportAreas::Parts parts;
         parts.advance.monitor = std::make_shared<QueuedNextAdvance>();
         return parts;
       }},
      {"stalled_position_of_a_healthy_stream",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches&) { playing_from_start(r, session, 12000); },
       ""},
      {"setnext_advance_after_the_previous_stream_broke_off",
       [](ScriptedRenderer& r, const std::string& session, const std::string&, transport::TransportAreas&, proxy::NetworkSessionWatches& watches) {
         playing_from_start(r, session, 12000);
         proxy::note_network_session_failed(watches, session, "broke off");
         r.track_uri_from(13000, stream_url_of(session + "-next"));
         r.rel_time_from(13000, 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWebview webview;
    const auto transport = webview.transport(c.parts());
    MonitorRun run("fail-" + c.name, 60, transport);
    c.script(run.renderer, "fail-" + c.name, run.id, *transport, *proxy::runtime_of(*run.state).session_watches);
    TransportMonitor::Next next = TransportMonitor::Next::Continue;
    for (int i = 0; i < 10 && next == TransportMonitor::Next::Continue; ++i) next = run.cycle();

    std::vector<nlohmann::json> errors;
    for (const auto& event : webview.events("transport-state-changed")) {
      if (event.payload.contains("error")) errors.push_back(event.payload);
    }
    if (c.error_contains.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front().dump();
      continue;
    }
    EXPECT_EQ(errors.size(), 1u);
    if (errors.size() != 1) continue;
    EXPECT_EQ(errors[0]["state"], "STOPPED");
    EXPECT_EQ(errors[0]["rendererId"], run.id);
    EXPECT_NE(errors[0]["error"].get<std::string>().find(c.error_contains), std::string::npos) << errors[0].dump();
    EXPECT_EQ(webview.events("transport-state-changed").back().payload, errors[0]);
  }
}

// The boundary's side of the one queued track: its hand-over takes it, as does a renderer that
// moved to it by itself.
class OneQueuedBoundary final : public transport::BoundaryAdvance {
 public:
  explicit OneQueuedBoundary(std::shared_ptr<OneQueuedTrack> track) : track_(std::move(track)) {}
  void handle_setnext_armed_boundary(const transport::SharedState&, const std::string&, const std::string&,
                                     const setnext_boundary::QueuedSetNext&,
                                     std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(track_->mutex);
    ++track_->hand_overs;
    track_->queued = false;
  }
  bool try_emit_boundary_track_ended(const transport::SharedState&, std::string_view, std::string_view,
                                     std::optional<std::uint32_t>,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>>) override {
    return false;
  }
  bool note_queued_track_taken(const transport::SharedState&, std::string_view, std::string_view transport_state,
                               const soap::PositionInfo& position) override {
    std::lock_guard lock(track_->mutex);
    if (!track_->queued || position.track_uri != OneQueuedTrack::kUri) return false;
    track_->taken_while.emplace_back(transport_state);
    track_->queued = false;
    return true;
  }
  void mark_boundary_pending(std::string_view) override {}
  bool is_boundary_verification_active(std::string_view) override { return false; }

 private:
  std::shared_ptr<OneQueuedTrack> track_;
};

// The track ends 5 ms into a cycle's two reads, 10 ms each: the state read still says PLAYING,
// the position read already names the queued track. A renderer that stopped with it loaded is
// handed over (and nudged there); one that plays on took it by itself.
TEST(TransportMonitor, a_track_that_ends_between_the_state_and_the_position_reads_is_told_by_the_state_read_again) {
  struct Case {
    std::string name;
    std::string state_after;
    int hand_overs;
    std::vector<std::string> taken_while;
  };
  const std::vector<Case> cases = {
      {"stopped_with_the_queued_track_loaded", "STOPPED", 1, {}},
      {"playing_the_queued_track", "PLAYING", 0, {"PLAYING"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWebview webview;
    const auto queue = std::make_shared<OneQueuedTrack>();
    transport::TransportAreas::Parts parts;
    parts.advance.monitor = std::make_shared<QueuedNextAdvance>(queue);
    parts.advance.boundary = std::make_shared<OneQueuedBoundary>(queue);
    MonitorRun run("split-" + c.name, 60, webview.transport(std::move(parts)));
    run.renderer.request_takes(10);
    run.renderer.state_from(0, "PLAYING");
    run.renderer.track(60000, "http://proxy/stream/first/t/e");
    for (std::uint64_t at = 0; at <= 8000; at += 1000) run.renderer.rel_time_from(at, 52000 + at);
    EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // PLAYING, the first track's position
    EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);  // state only
    // The third cycle reads both; its state read starts when the clock has moved a cycle on.
    const std::uint64_t ends_at = run.renderer.now_ms() + kCycleMs + 5;
    run.renderer.state_from(ends_at, c.state_after);
    run.renderer.track_uri_from(ends_at, std::string(OneQueuedTrack::kUri));
    run.renderer.rel_time_from(ends_at, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.cycle(), TransportMonitor::Next::Continue);

    std::lock_guard lock(queue->mutex);
    EXPECT_EQ(queue->hand_overs, c.hand_overs);
    EXPECT_EQ(queue->taken_while, c.taken_while);
    EXPECT_EQ(webview.events("transport-state-changed").back().payload["state"], c.state_after);
  }
}

// Records every live-monitor count the registry hands to the power assertion.
class PowerRecorder final : public transport::MonitorPower {
 public:
  bool radio_session_waiting() override { return false; }
  void sync_power_assertion(std::uint32_t live_monitors) override {
    std::lock_guard lock(mutex_);
    synced_.push_back(live_monitors);
  }
  std::vector<std::uint32_t> synced() {
    std::lock_guard lock(mutex_);
    return synced_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> synced_;
};

// A state whose monitors poll `renderer` every 5 ms.
std::shared_ptr<app_state_lock::AppStateLock> polling_state(const std::shared_ptr<ScriptedRenderer>& renderer,
                                                            std::shared_ptr<PowerRecorder> power) {
  auto state = transport_test::make_state(std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{.power = std::move(power)}));
  set_monitor_wire_factory(
      state, [renderer](const play_wire::Cancellation& token) { return renderer->wire().under(token); }, 5ms);
  return state;
}

TEST(MonitorRegistry, twenty_starts_and_aborts_leave_one_monitor_and_no_power_hold_after_stop) {
  auto renderer = std::make_shared<ScriptedRenderer>();
  renderer->state_from(0, "PLAYING");
  const auto power = std::make_shared<PowerRecorder>();
  const auto state = polling_state(renderer, power);
  for (int i = 0; i < 20; ++i) {
    const std::string id = i % 2 == 0 ? "registry-a" : "registry-b";
    start_transport_monitor(state->transport(), state, TransportMonitorInputs{id, "http://r/avt", 60, false, false});
    if (i % 4 == 3) abort_transport_monitor(state, id);
  }
  start_transport_monitor(state->transport(), state, TransportMonitorInputs{"registry-c", "http://r/avt", 60, false, false});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(registered_transport_monitors(state), 1u);
  EXPECT_TRUE(transport_monitor_registered(state, "registry-c"));
  EXPECT_EQ(native_network_monitors(state), 1u);
  abort_transport_monitor(state, "registry-c");
  EXPECT_EQ(registered_transport_monitors(state), 0u);
  EXPECT_EQ(native_network_monitors(state), 0u);
  const auto synced = power->synced();
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back(), 0u);
  // Every aborted task is gone, none keeps polling.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state->transport().task_runtime().live_task_count(), 0u);
}

TEST(MonitorRegistry, each_state_keeps_its_own_monitors_and_tells_its_own_power_assertion) {
  auto renderer = std::make_shared<ScriptedRenderer>();
  renderer->state_from(0, "PLAYING");
  const auto first_power = std::make_shared<PowerRecorder>();
  const auto second_power = std::make_shared<PowerRecorder>();
  const auto first = polling_state(renderer, first_power);
  const auto second = polling_state(renderer, second_power);
  start_transport_monitor(first->transport(), first, TransportMonitorInputs{"own-a", "http://r/avt", 60, false, false});
  start_transport_monitor(second->transport(), second, TransportMonitorInputs{"own-b", "http://r/avt", 60, false, false});
  EXPECT_TRUE(transport_monitor_registered(first, "own-a")) << "another state's start aborts none of this one's";
  EXPECT_FALSE(transport_monitor_registered(first, "own-b"));
  EXPECT_TRUE(transport_monitor_registered(second, "own-b"));
  abort_all_transport_monitors(second, "test");
  EXPECT_TRUE(transport_monitor_registered(first, "own-a"));
  EXPECT_EQ(first_power->synced(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(second_power->synced(), (std::vector<std::uint32_t>{1, 0}));
  abort_all_transport_monitors(first, "test");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first->transport().task_runtime().live_task_count(), 0u);
  EXPECT_EQ(second->transport().task_runtime().live_task_count(), 0u);
}

}  // namespace
}  // namespace corvane::commands
