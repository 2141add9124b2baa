// The confirmation after Play against a scripted renderer on a virtual clock: decisive
// answers end the wait, the budget ends a transition, a paused renderer gets one more Play,
// stream-rejecting renderers get their grace, and a renderer that never answers is
// unreachable rather than a rejected stream.
#include <gtest/gtest.h>

#include "playback/play_confirm_wait.hpp"
#include "support/scripted_play_wire.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::play_confirm_wait {
namespace {

using Kind = Outcome::Kind;
using play_test::ScriptedRenderer;

constexpr const char* kControl = "http://192.0.2.10:49152/AVTransport/control";
const soap::RendererIdentity kPlain{"Acme", "Box 1", "Kitchen"};
const soap::RendererIdentity kRejecting{"Linkplay Technology Inc.", "WiiM Mini", "Study"};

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
      {"playing at once", kPlain, {{0, "PLAYING"}}, Kind::Confirmed, "PLAYING", 300},
      {"plain stopped ends at once", kPlain, {{0, "STOPPED"}}, Kind::Rejected, "STOPPED", 300},
      {"transitioning without a stream stops at 8100", kPlain, {{0, "TRANSITIONING"}}, Kind::StillTransitioning,
       "TRANSITIONING", 8100},
      {"rejecting renderer stopped through its grace", kRejecting, {{0, "STOPPED"}}, Kind::Rejected, "STOPPED", 3000},
      {"rejecting renderer that starts late", kRejecting, {{0, "STOPPED"}, {2800, "PLAYING"}}, Kind::Confirmed,
       "PLAYING", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRenderer renderer;
    for (const auto& [from, state] : c.timeline) renderer.state_from(from, state);
    const Outcome outcome = poll_transport_after_play(renderer.wire(), kControl, c.renderer, std::nullopt);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.elapsed_ms, c.elapsed_ms);
  }
}

TEST(PlayConfirmWait, paused_renderer_gets_one_more_play_then_counts_as_paused_after_play) {
  ScriptedRenderer renderer;
  renderer.state_from(0, "PAUSED_PLAYBACK");
  const Outcome outcome = poll_transport_after_play(renderer.wire(), kControl, kPlain, std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::Rejected);
  EXPECT_EQ(outcome.state, "device_paused_after_play");
  EXPECT_EQ(outcome.elapsed_ms, 8400u);
  EXPECT_EQ(renderer.count("Play"), 1);
}

TEST(PlayConfirmWait, every_poll_failing_is_unreachable_and_classed_transient) {
  ScriptedRenderer renderer;
  renderer.always_fail("GetTransportInfo", "error sending request: connection refused");
  const Outcome outcome = poll_transport_after_play(renderer.wire(), kControl, kPlain, std::nullopt);
  EXPECT_EQ(outcome.kind, Kind::Unreachable);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 27);
  EXPECT_EQ(soap::classify_playback_error(soap::unreachable_confirm_error(outcome.elapsed_ms)),
            soap::PlaybackErrorClass::Transient);
}

TEST(PlayConfirmWait, a_cancelled_wait_sends_nothing_more) {
  ScriptedRenderer renderer;
  renderer.state_from(0, "TRANSITIONING");
  auto wire = renderer.wire();
  wire.cancellation->cancel();
  (void)poll_transport_after_play(wire, kControl, kPlain, std::nullopt);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 0);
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
