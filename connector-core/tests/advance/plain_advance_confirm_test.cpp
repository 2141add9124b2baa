#include <gtest/gtest.h>

#include "advance/plain_advance_confirm.hpp"
#include "transport/plain_advance_watches.hpp"
#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::plain_advance_confirm {
namespace {

using play_test::ScriptedRenderer;

struct ConfirmRun {
  explicit ConfirmRun(std::string id) : id(std::move(id)) {
    renderer.track(180000, "http://r/t2");
    tools.wire = renderer.wire();
    tools.relatch = [this](const SharedState&, std::string_view, const playback_strategy::TrackParams&) {
      ++relatches;
      return Result<std::string>(std::string("set_and_play:1"));
    };
  }
  PlainAdvanceWatches& watches() const { return state->transport().plain_advance_watches(); }
  ConfirmEnd run() {
    const ConfirmTask task{state->transport(), id, "http://r/avt", {}, state, watches().begin_watch(id)};
    return run_plain_advance_confirm(task, tools);
  }

  std::string id;
  SharedState state = transport_test::make_state();
  ScriptedRenderer renderer;
  ConfirmTools tools;
  int relatches = 0;
};

TEST(PlainAdvanceConfirm, outcomes_by_what_the_renderer_shows) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::uint64_t, std::string>> states;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
    ConfirmEnd expected;
    int plays;
    int relatches;
  };
  const std::vector<Case> cases = {
      // Confirmed at once.
      {"pac-ok", {{0, "PLAYING"}}, {{0, 1500}}, ConfirmEnd::Confirmed, 0, 0},
      {"pac-paused", {{0, "PAUSED_PLAYBACK"}}, {}, ConfirmEnd::Confirmed, 0, 0},
      // Position dead at 3 s: a Replay (no Play goes to a renderer that says PLAYING); moving by 8 s.
      {"pac-dead", {{0, "PLAYING"}}, {{0, 2400}, {8000, 7400}}, ConfirmEnd::Confirmed, 0, 0},
      // Stopped throughout: a Play, a re-latch, then exhausted.
      {"pac-stopped", {{0, "STOPPED"}}, {}, ConfirmEnd::Exhausted, 1, 1},
      // Loading at 3 s, playing with progress at 8 s.
      {"pac-loading", {{0, "TRANSITIONING"}, {5000, "PLAYING"}}, {{5000, 300}, {8000, 3000}}, ConfirmEnd::Confirmed, 0,
       0},
      // Sitting at the end of the track: the advance guard's business.
      {"pac-end", {{0, "PLAYING"}}, {{0, 180000}}, ConfirmEnd::Suppressed, 0, 0},
  };
  for (const auto& item : cases) {
    ConfirmRun run(item.id);
    for (const auto& [at, state] : item.states) run.renderer.state_from(at, state);
    for (const auto& [at, position] : item.positions) run.renderer.rel_time_from(at, position);
    EXPECT_EQ(run.run(), item.expected) << item.id;
    EXPECT_EQ(run.renderer.count("Play"), item.plays) << item.id;
    EXPECT_EQ(run.relatches, item.relatches) << item.id;
  }
}

TEST(PlainAdvanceConfirm, a_user_stop_or_a_newer_watch_ends_it_before_any_sample) {
  ConfirmRun stopped("pac-user-stop");
  stopped.renderer.state_from(0, "STOPPED");
  transport_events::mark_user_transport_pause(stopped.state->transport(), "pac-user-stop");
  EXPECT_EQ(stopped.run(), ConfirmEnd::Cancelled);
  EXPECT_EQ(stopped.renderer.count("GetTransportInfo"), 0);

  ConfirmRun superseded("pac-superseded");
  superseded.renderer.state_from(0, "STOPPED");
  const ConfirmTask task{superseded.state->transport(), "pac-superseded", "http://r/avt", {}, superseded.state,
                         superseded.watches().begin_watch("pac-superseded")};
  (void)superseded.watches().begin_watch("pac-superseded");
  EXPECT_EQ(run_plain_advance_confirm(task, superseded.tools), ConfirmEnd::Cancelled);
  EXPECT_EQ(superseded.renderer.count("GetTransportInfo"), 0);
}

TEST(PlainAdvanceConfirm, a_watch_belongs_to_the_program_whose_state_runs_it) {
  // Another program's newer watch on the same renderer leaves this one running.
  ConfirmRun mine("pac-two-programs");
  mine.renderer.state_from(0, "PLAYING");
  mine.renderer.rel_time_from(0, 1500);
  const ConfirmTask task{mine.state->transport(), "pac-two-programs", "http://r/avt", {}, mine.state,
                         mine.watches().begin_watch("pac-two-programs")};
  ConfirmRun other("pac-two-programs");
  (void)other.watches().begin_watch("pac-two-programs");
  EXPECT_EQ(run_plain_advance_confirm(task, mine.tools), ConfirmEnd::Confirmed);
}

TEST(PlainAdvanceConfirm, failed_samples_end_exhausted_with_an_unknown_state) {
  ConfirmRun run("pac-silent");
  run.renderer.always_fail("GetTransportInfo", "error sending request: timed out");
  EXPECT_EQ(run.run(), ConfirmEnd::Exhausted);
  EXPECT_EQ(run.renderer.count("Play"), 0);
}

TEST(PlainAdvanceConfirm, a_replayed_play_that_meets_a_transition_writes_its_busy_hold_with_the_beacon_context) {
  ConfirmRun run("pac-busy-hold");
  run.renderer.state_from(0, "STOPPED");
  // Stopped at the first check; the replayed Play then finds the renderer loading, and it
  // plays once the hold has looked again.
  auto send = run.tools.wire.send;
  int transport_queries = 0;
  run.tools.wire.send = [&](const std::string& url, std::string_view service, std::string_view action,
                            std::string_view arguments, const play_wire::Cancellation& token) {
    if (action == "GetTransportInfo") {
      ++transport_queries;
      if (transport_queries == 2) run.renderer.state_from(0, "TRANSITIONING");
      if (transport_queries == 3) run.renderer.state_from(0, "PLAYING");
    }
    return send(url, service, action, arguments, token);
  };
  const auto beacons = discovery_test::watch_diagnostic_log();
  EXPECT_EQ(run.run(), ConfirmEnd::Confirmed);
  const auto holds = beacons.lines_with("\"msg\":\"transition_busy_hold\"");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_NE(holds[0].find("\"ctx\":{"), std::string::npos) << holds[0];
}

TEST(PlainAdvanceConfirm, a_mark_is_taken_once) {
  PlainAdvanceWatches watches;
  (void)watches.mark_pending("pac-mark");
  EXPECT_TRUE(watches.take_pending("pac-mark").has_value());
  EXPECT_FALSE(watches.take_pending("pac-mark").has_value());
  (void)watches.mark_pending("pac-mark");
  const auto generation = watches.begin_watch("pac-mark");
  EXPECT_TRUE(watches.is_current_watch("pac-mark", generation));
  watches.cancel("pac-mark");
  EXPECT_FALSE(watches.take_pending("pac-mark").has_value());
  EXPECT_FALSE(watches.is_current_watch("pac-mark", generation));
}

}  // namespace
}  // namespace corvane::plain_advance_confirm
