// The confirmation after Play against a scripted renderer on a virtual clock: decisive
// answers end the wait, the budget ends a transition, a paused renderer gets one more Play,
// stream-rejecting renderers get their grace, and a renderer that never answers is
// unreachable rather than a rejected stream; PLAYING counts once the stream was fetched (and not
// answered with a failed conversion) or moved, a converted stream once it moved, and a renderer
// that gives its stream up ends the wait.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "model/device_profile_table.hpp"
#include "playback/play_confirm_wait.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "support/scripted_play_wire.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::play_confirm_wait {
namespace {

using Kind = Outcome::Kind;
using play_test::ScriptedRenderer;

constexpr const char* kControl = "http://192.0.2.10:49152/AVTransport/control";
soap::RendererIdentity confirm_identity_of(std::string manufacturer, std::string model, std::string name) {
  const auto profile = device_profile::match_device_profile(
      {.manufacturer = manufacturer, .model = model, .name = name, .id = {}});
  return {std::move(name), profile};
}

const soap::RendererIdentity kPlain = confirm_identity_of("Acme", "Box 1", "Kitchen");
const soap::RendererIdentity kRejecting = confirm_identity_of("Linkplay Technology Inc.", "WiiM Mini", "Study");

struct Case {
  const char* name;
  soap::RendererIdentity renderer;
  std::vector<std::pair<std::uint64_t, std::string>> timeline;
  Kind kind;
  std::string state;
  std::uint64_t elapsed_ms;
};

TEST(PlayConfirmWait, outcomes_follow_the_first_decisive_answer_and_the_budget) {
  const std::vector<Case> cases = {
      {"playing at once, position moving", kPlain, {{0, "PLAYING"}}, Kind::Confirmed, "PLAYING", 600},
      {"plain stopped ends at once", kPlain, {{0, "STOPPED"}}, Kind::Rejected, "STOPPED", 300},
      {"transitioning without a stream stops at 8100", kPlain, {{0, "TRANSITIONING"}}, Kind::StillTransitioning,
       "TRANSITIONING", 8100},
      {"rejecting renderer stopped through its grace", kRejecting, {{0, "STOPPED"}}, Kind::Rejected, "STOPPED", 3000},
      {"rejecting renderer that starts late", kRejecting, {{0, "STOPPED"}, {2800, "PLAYING"}}, Kind::Confirmed,
       "PLAYING", 3300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRenderer renderer;
    proxy::ProxyRuntime proxy_runtime;
    for (const auto& [from, state] : c.timeline) renderer.state_from(from, state);
    renderer.rel_time_from(600, 1000);
    renderer.rel_time_from(3300, 4000);
    const Outcome outcome = poll_transport_after_play(renderer.wire(), nullptr, proxy_runtime, kControl, c.renderer, std::nullopt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
  }
}

TEST(PlayConfirmWait, playing_counts_only_once_the_stream_is_fetched_or_its_position_moves) {
  const std::string proxied = "http://192.0.2.1:8790/stream/confirm-session-1?token=t";
  const std::string direct = "http://192.0.2.20/track.flac";
  const std::string session = "confirm-session-1";
  const struct {
    const char* name;
    std::string stream_url;
    std::optional<std::uint64_t> position_moves_at;
    std::optional<std::uint64_t> fetched_at;
    bool dsd_as_stored;
    bool conversion_fails;
    Kind kind;
    std::string state;
    std::uint64_t elapsed_ms;
  } cases[] = {
      {"direct, position moves", direct, 2100, std::nullopt, false, false, Kind::Confirmed, "PLAYING", 2100},
      {"direct, stays at 0:00", direct, std::nullopt, std::nullopt, false, false, Kind::Rejected,
       "PLAYING_POSITION_STILL", 5100},
      {"proxied, fetched", proxied, std::nullopt, 1200, false, false, Kind::Confirmed, "PLAYING", 1230},
      {"proxied, fetched and answered with a failed conversion", proxied, std::nullopt, 1200, false, true,
       Kind::Rejected, "PLAYING_TRANSCODE_FAILED", 1230},
      {"proxied, position moves but never fetched", proxied, 600, std::nullopt, false, false, Kind::Rejected,
       "PLAYING_NEVER_FETCHED", 5030},
      {"DSD as stored, fetched but at 0:00", proxied, std::nullopt, 600, true, false, Kind::Rejected,
       "PLAYING_POSITION_STILL", 5100},
      {"DSD as stored, position moves", proxied, 1500, std::nullopt, true, false, Kind::Confirmed, "PLAYING", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ProxyRuntime proxy_runtime;
    proxy::register_network_session_watch(*proxy_runtime.session_watches, session, "192.0.2.10");
    if (c.dsd_as_stored) proxy::mark_session_carries_dsd_as_stored(*proxy_runtime.session_watches, session);
    ScriptedRenderer renderer;
    renderer.state_from(0, "PLAYING");
    if (c.position_moves_at) renderer.rel_time_from(*c.position_moves_at, 1000);
    auto wire = renderer.wire();
    const auto sleep = wire.sleep;
    wire.sleep = [&, sleep](std::chrono::milliseconds delay, const play_wire::Cancellation& token) {
      const bool slept = sleep(delay, token);
      if (c.fetched_at && renderer.now_ms() >= *c.fetched_at) {
        proxy::note_network_session_fetch(*proxy_runtime.session_watches, session, "192.0.2.10", std::string("192.0.2.10"));
        if (c.conversion_fails) proxy::note_network_session_transcode_failed(*proxy_runtime.session_watches, session);
      }
      return slept;
    };
    const Outcome outcome = poll_transport_after_play(wire, nullptr, proxy_runtime, kControl, kPlain, c.stream_url);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
    // A renderer left PLAYING would pass the next rung's start by.
    EXPECT_EQ(renderer.count("Stop"), c.kind == Kind::Rejected ? 1 : 0);
  }
}

// A relayed stream is fetched from the proxy at once, even when its origin is dead: PLAYING
// counts once the origin answered the proxy, fails as soon as the origin failed, and waits for
// the proxy's verdict past the window while the origin is still to answer.
TEST(PlayConfirmWait, a_relayed_stream_plays_once_its_origin_answered_and_fails_when_it_failed) {
  const std::string proxied = "http://192.0.2.1:8790/stream/confirm-relayed?token=t";
  const std::string session = "confirm-relayed";
  enum class Origin { Answers, Fails };
  const struct {
    const char* name;
    std::uint64_t verdict_at;
    Origin verdict;
    Kind kind;
    std::string state;
    std::uint64_t elapsed_ms;
  } cases[] = {
      {"origin answers soon", 400, Origin::Answers, Kind::Confirmed, "PLAYING", 430},
      {"origin refuses soon", 400, Origin::Fails, Kind::Rejected, "PLAYING_ORIGIN_FAILED", 430},
      {"origin silent past the window, then fails", 6000, Origin::Fails, Kind::Rejected, "PLAYING_ORIGIN_FAILED", 6030},
      {"origin slow past the window, then answers", 7000, Origin::Answers, Kind::Confirmed, "PLAYING", 7030},
      {"origin never judged", 60000, Origin::Fails, Kind::Rejected, "PLAYING_NEVER_FETCHED", 11030},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ProxyRuntime proxy_runtime;
    auto& watches = *proxy_runtime.session_watches;
    proxy::register_network_session_watch(watches, session, "192.0.2.10");
    ScriptedRenderer renderer;
    renderer.state_from(0, "PLAYING");
    auto wire = renderer.wire();
    const auto sleep = wire.sleep;
    bool fetched = false;
    bool judged = false;
    wire.sleep = [&, sleep](std::chrono::milliseconds delay, const play_wire::Cancellation& token) {
      const bool slept = sleep(delay, token);
      if (!fetched) {
        fetched = true;
        proxy::note_origin_fetch_started(watches, session);
        proxy::note_network_session_fetch(watches, session, "192.0.2.10", std::string("192.0.2.10"));
      }
      if (!judged && renderer.now_ms() >= c.verdict_at) {
        judged = true;
        if (c.verdict == Origin::Answers) {
          proxy::note_origin_fetch_answered(watches, session);
        } else {
          proxy::note_origin_fetch_failed(watches, session, "upstream timed out: no answer within 5 seconds", false);
        }
      }
      return slept;
    };
    const Outcome outcome = poll_transport_after_play(wire, nullptr, proxy_runtime, kControl, kPlain, proxied);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
    EXPECT_EQ(renderer.count("Stop"), c.kind == Kind::Rejected ? 1 : 0);
  }
}

// A renderer that answered PLAYING and then gave its stream up (it fetched nothing it could
// play) says so in its transport: that ends the wait on the next cycle, not at the window's end.
TEST(PlayConfirmWait, a_renderer_that_stops_or_reports_an_error_after_playing_ends_the_wait_at_once) {
  const std::string direct = "http://192.0.2.20/track.flac";
  const std::string proxied = "http://192.0.2.1:8790/stream/confirm-gave-up?token=t";
  const struct {
    const char* name;
    soap::RendererIdentity renderer;
    std::string stream_url;
    std::vector<std::pair<std::uint64_t, std::string>> timeline;
    std::optional<std::uint64_t> error_from;
    std::string state;
    std::uint64_t elapsed_ms;
    int stops;
  } cases[] = {
      {"direct, stopped", kPlain, direct, {{0, "PLAYING"}, {400, "STOPPED"}}, std::nullopt, "STOPPED", 600, 0},
      {"direct, no media", kPlain, direct, {{0, "PLAYING"}, {400, "NO_MEDIA_PRESENT"}}, std::nullopt,
       "NO_MEDIA_PRESENT", 600, 0},
      {"direct, error status while playing", kPlain, direct, {{0, "PLAYING"}}, 400, "ERROR_OCCURRED", 600, 1},
      {"proxied and never fetched, stopped", kPlain, proxied, {{0, "PLAYING"}, {1000, "STOPPED"}}, std::nullopt,
       "STOPPED", 1230, 0},
      {"rejecting renderer, stopped within its grace", kRejecting, direct, {{0, "PLAYING"}, {400, "STOPPED"}},
       std::nullopt, "STOPPED", 3000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ProxyRuntime proxy_runtime;
    proxy::register_network_session_watch(*proxy_runtime.session_watches, "confirm-gave-up", "192.0.2.10");
    ScriptedRenderer renderer;
    for (const auto& [from, state] : c.timeline) renderer.state_from(from, state);
    if (c.error_from) renderer.status_from(*c.error_from, "ERROR_OCCURRED");
    const Outcome outcome = poll_transport_after_play(renderer.wire(), nullptr, proxy_runtime, kControl, c.renderer, c.stream_url);
    EXPECT_EQ(outcome.kind, Kind::Rejected);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
    // A renderer that stopped by itself needs no Stop before the next rung.
    EXPECT_EQ(renderer.count("Stop"), c.stops);
  }
}

// A converted body reaches the renderer only once the proxy has converted it, and a renderer
// may fetch it and decode nothing: its start is proven by the position, within the window
// counted from when its data first went out.
TEST(PlayConfirmWait, a_converted_stream_starts_when_its_position_moves_after_its_data_went_out) {
  const std::string stream = "http://192.0.2.1:8790/stream/confirm-converted?token=t";
  const std::string session = "confirm-converted";
  const struct {
    const char* name;
    std::optional<std::uint64_t> fetched_at;
    std::optional<std::uint64_t> data_at;
    std::optional<std::uint64_t> position_moves_at;
    std::optional<std::uint64_t> conversion_fails_at;
    Kind kind;
    std::string state;
    std::uint64_t elapsed_ms;
  } cases[] = {
      {"converted at once, plays", 30, 100, 1500, std::nullopt, Kind::Confirmed, "PLAYING", 1500},
      {"converted at once, stuck at 0:00", 30, 100, std::nullopt, std::nullopt, Kind::Rejected,
       "PLAYING_POSITION_STILL", 5400},
      {"slow conversion, then plays", 30, 7000, 8000, std::nullopt, Kind::Confirmed, "PLAYING", 8100},
      {"conversion never ends", 30, std::nullopt, std::nullopt, std::nullopt, Kind::Rejected,
       "PLAYING_POSITION_STILL", 30000},
      {"never fetched", std::nullopt, std::nullopt, 600, std::nullopt, Kind::Rejected, "PLAYING_NEVER_FETCHED", 5100},
      {"conversion fails", 30, std::nullopt, std::nullopt, 800, Kind::Rejected, "PLAYING_TRANSCODE_FAILED", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ProxyRuntime proxy_runtime;
    auto& watches = *proxy_runtime.session_watches;
    proxy::register_network_session_watch(watches, session, "192.0.2.10");
    proxy::mark_session_converted(watches, session);
    ScriptedRenderer renderer;
    renderer.state_from(0, "PLAYING");
    if (c.position_moves_at) renderer.rel_time_from(*c.position_moves_at, 1000);
    auto wire = renderer.wire();
    const auto sleep = wire.sleep;
    wire.sleep = [&, sleep](std::chrono::milliseconds delay, const play_wire::Cancellation& token) {
      const bool slept = sleep(delay, token);
      const auto now = renderer.now_ms();
      if (c.fetched_at && now >= *c.fetched_at) {
        proxy::note_network_session_fetch(watches, session, "192.0.2.10", std::string("192.0.2.10"));
      }
      if (c.data_at && now >= *c.data_at) proxy::note_network_session_data(watches, session, "192.0.2.10");
      if (c.conversion_fails_at && now >= *c.conversion_fails_at) {
        proxy::note_network_session_transcode_failed(watches, session);
      }
      return slept;
    };
    const Outcome outcome = poll_transport_after_play(wire, nullptr, proxy_runtime, kControl, kPlain, stream);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
    EXPECT_EQ(renderer.count("Stop"), c.kind == Kind::Rejected ? 1 : 0);
  }
}

TEST(PlayConfirmWait, early_looks_confirm_playing_at_once_and_leave_other_answers_to_the_first_cycle) {
  const std::string proxied = "http://192.0.2.1:8790/stream/confirm-session-2?token=t";
  const std::string session = "confirm-session-2";
  const struct {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::string>> timeline;
    std::optional<std::string> stream_url;
    Kind kind;
    std::string state;
    std::uint64_t elapsed_ms;
  } cases[] = {
      {"playing at the first look", {{0, "PLAYING"}}, proxied, Kind::Confirmed, "PLAYING", 30},
      {"stopped at the first look, playing at the second", {{0, "STOPPED"}, {50, "PLAYING"}}, proxied,
       Kind::Confirmed, "PLAYING", 100},
      {"stopped at both looks, playing by the first cycle", {{0, "STOPPED"}, {250, "PLAYING"}}, proxied,
       Kind::Confirmed, "PLAYING", 300},
      {"stopped at the looks, then transitioning for ever", {{0, "STOPPED"}, {200, "TRANSITIONING"}}, std::nullopt,
       Kind::StillTransitioning, "TRANSITIONING", 8100},
      {"no media at the looks, then stopped", {{0, "NO_MEDIA_PRESENT"}, {200, "STOPPED"}}, std::nullopt,
       Kind::Rejected, "STOPPED", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::ProxyRuntime proxy_runtime;
    proxy::register_network_session_watch(*proxy_runtime.session_watches, session, "192.0.2.10");
    proxy::note_network_session_fetch(*proxy_runtime.session_watches, session, "192.0.2.10", std::string("192.0.2.10"));
    ScriptedRenderer renderer;
    for (const auto& [from, state] : c.timeline) renderer.state_from(from, state);
    const Outcome outcome = poll_transport_after_play(renderer.wire(), nullptr, proxy_runtime, kControl, kPlain, c.stream_url);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
    EXPECT_EQ(renderer.count("Stop"), 0);
  }
}

TEST(PlayConfirmWait, paused_renderer_gets_one_more_play_then_counts_as_paused_after_play) {
  ScriptedRenderer renderer;
  proxy::ProxyRuntime proxy_runtime;
  renderer.state_from(0, "PAUSED_PLAYBACK");
  const Outcome outcome = poll_transport_after_play(renderer.wire(), nullptr, proxy_runtime, kControl, kPlain, std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::Rejected);
  EXPECT_EQ(outcome.state, "device_paused_after_play");
  EXPECT_EQ(outcome.elapsed_ms, 8400u);
  EXPECT_EQ(renderer.count("Play"), 1);
}

TEST(PlayConfirmWait, every_poll_failing_is_unreachable_and_classed_transient) {
  ScriptedRenderer renderer;
  proxy::ProxyRuntime proxy_runtime;
  renderer.always_fail("GetTransportInfo", "error sending request: connection refused");
  const Outcome outcome = poll_transport_after_play(renderer.wire(), nullptr, proxy_runtime, kControl, kPlain, std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::Unreachable);
  // The two early looks, then every cycle up to the 8 s budget.
  EXPECT_EQ(renderer.count("GetTransportInfo"), 2 + 27);
  EXPECT_EQ(soap::classify_playback_error(soap::unreachable_confirm_error(outcome.elapsed_ms)),
            soap::PlaybackErrorClass::Transient);
}

TEST(PlayConfirmWait, a_cancelled_wait_sends_nothing_more) {
  ScriptedRenderer renderer;
  proxy::ProxyRuntime proxy_runtime;
  renderer.state_from(0, "TRANSITIONING");
  auto wire = renderer.wire();
  wire.cancellation->cancel();
  (void)poll_transport_after_play(wire, nullptr, proxy_runtime, kControl, kPlain, std::nullopt);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 0);
}

// Hears the play sequence's diagnostics: the transcode record it is asked, the snapshots it is given.
class DiagnosticsListener : public playback::PlayDiagnostics {
 public:
  explicit DiagnosticsListener(bool transcode_failed) : transcode_failed_(transcode_failed) {}
  bool network_session_transcode_failed(const proxy::NetworkSessionWatches&, std::string_view stream_url) override {
    asked.emplace_back(stream_url);
    return transcode_failed_;
  }
  void schedule_incident_snapshot(std::string_view trigger) override { snapshots.emplace_back(trigger); }
  std::vector<std::string> asked;
  std::vector<std::string> snapshots;

 private:
  bool transcode_failed_;
};

TEST(PlayConfirmWait, a_rejected_stream_asks_the_play_listener_for_its_transcode_record_and_snapshot) {
  const std::string stream = "http://192.0.2.1:8790/stream/rejected-session?token=t";
  const struct {
    const char* name;
    bool transcode_failed;
    const char* error_part;
    std::size_t snapshots;
  } cases[] = {
      {"the proxy could not convert the file", true, "source_transcode_failed", 0},
      {"the renderer refused the stream", false, "renderer rejected stream (state=STOPPED)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRenderer renderer;
    renderer.state_from(0, "STOPPED");
    DiagnosticsListener listener(c.transcode_failed);
    proxy::ProxyRuntime proxy_runtime;
    const Status started =
        play_sequence_on(renderer.wire(), &listener, proxy_runtime).confirm_upnp_play_started(kControl, stream, "", kPlain);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find(c.error_part), std::string::npos) << started.error().message;
    EXPECT_EQ(listener.asked, std::vector<std::string>{stream});
    EXPECT_EQ(listener.snapshots.size(), c.snapshots);
  }
}

TEST(PlayConfirmWait, classification_skips_waiting_states_and_the_rejecting_grace) {
  const std::vector<Sample> samples = {{300, "TRANSITIONING"}, {600, "STOPPED"}};
  const Outcome plain = classify_wait_samples({}, samples);
  EXPECT_EQ(plain.kind, Kind::Rejected);
  EXPECT_EQ(plain.elapsed_ms, 600u);
  WaitConfig rejecting;
  rejecting.beacon_name = std::string(kStreamRejectedWaitName);
  const Outcome lenient = classify_wait_samples(rejecting, samples);
  EXPECT_EQ(lenient.kind, Kind::Rejected);
  EXPECT_EQ(lenient.state, "STOPPED");
  EXPECT_EQ(classify_wait_samples({}, {}).state, "STOPPED");
}

}  // namespace
}  // namespace corvane::play_confirm_wait
