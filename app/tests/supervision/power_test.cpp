// The power assertion's decisions on a virtual clock, against a platform that records its calls.
#include "supervision/power.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::power {
namespace {

using namespace std::chrono_literals;

class RecordingPlatform final : public AssertionPlatform {
 public:
  Status acquire() override {
    ++acquire_attempts;
    if (refuse) return fail("logind Inhibit: access denied");
    held = true;
    return {};
  }
  void release() override {
    held = false;
    ++releases;
  }
  bool refuse = false;
  bool held = false;
  int acquire_attempts = 0;
  int releases = 0;
};

struct Harness {
  time::VirtualClock clock;
  RecordingPlatform platform;
  bool exclusive_playing = false;
  std::vector<std::string> lines;
  PowerAssertion power{AssertionDependencies{
      .clock = &clock,
      .platform = &platform,
      .exclusive_is_playing = [this] { return exclusive_playing; },
      .timings = PowerTimings{},
      .write_log = [this](logging::Level level, std::string_view line) {
        lines.push_back(std::string(level == logging::Level::Warn ? "WARN " : "") + std::string(line));
      },
  }};

  // One evaluator turn: a second passes, then one evaluation.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1s);
      power.sync_assertion();
    }
  }
};

enum class Do { Hold, Release, Monitors, Radio, Exclusive, Tick, Expect };

struct Step {
  Do action;
  int value = 0;  // monitors, seconds, or the expected held state (0/1)
};

struct DecisionCase {
  std::string_view name;
  std::vector<Step> steps;
  int expected_acquires;
  int expected_releases;
};

void run_step(Harness& harness, const Step& step, std::string_view name, std::size_t index) {
  switch (step.action) {
    case Do::Hold: harness.power.hold_web_playback(); break;
    case Do::Release: harness.power.release_web_playback(); break;
    case Do::Monitors: harness.power.set_native_network_monitors(static_cast<std::uint32_t>(step.value)); break;
    case Do::Radio: harness.power.set_radio_session_waiting(step.value != 0); break;
    case Do::Exclusive: harness.exclusive_playing = step.value != 0; break;
    case Do::Tick: harness.tick(step.value); return;
    case Do::Expect:
      EXPECT_EQ(harness.power.assertion_held(), step.value != 0) << name << ", step " << index;
      EXPECT_EQ(harness.platform.held, step.value != 0) << name << ", step " << index;
      return;
  }
  harness.power.sync_assertion();  // as each command does before its reply
}

TEST(PowerAssertion, decides_from_its_four_inputs) {
  const std::vector<DecisionCase> cases = {
      {"one hold is released between 5 and 6 seconds later",
       {{Do::Hold}, {Do::Expect, 1}, {Do::Tick, 5}, {Do::Expect, 1}, {Do::Tick, 1}, {Do::Expect, 0}},
       1, 1},
      {"a hold renewed every 3 seconds keeps one assertion",
       {{Do::Hold}, {Do::Tick, 3}, {Do::Hold}, {Do::Tick, 3}, {Do::Hold}, {Do::Tick, 3}, {Do::Expect, 1}},
       1, 0},
      {"playback reported inactive releases at once",
       {{Do::Hold}, {Do::Expect, 1}, {Do::Release}, {Do::Expect, 0}},
       1, 1},
      {"the exclusive engine playing keeps it after the web view stops",
       {{Do::Exclusive, 1}, {Do::Hold}, {Do::Release}, {Do::Tick, 10}, {Do::Expect, 1}, {Do::Exclusive, 0},
        {Do::Tick, 1}, {Do::Expect, 0}},
       1, 1},
      {"a live transport monitor keeps it; its end releases",
       {{Do::Hold}, {Do::Monitors, 1}, {Do::Release}, {Do::Tick, 10}, {Do::Expect, 1}, {Do::Monitors, 0},
        {Do::Expect, 0}},
       1, 1},
      {"a waiting radio session holds it while nothing else does",
       {{Do::Radio, 1}, {Do::Radio, 1}, {Do::Tick, 10}, {Do::Expect, 1}, {Do::Radio, 0}, {Do::Expect, 0}},
       1, 1},
      {"nothing wanted takes nothing",
       {{Do::Release}, {Do::Tick, 3}, {Do::Expect, 0}},
       0, 0},
  };
  for (const auto& test : cases) {
    Harness harness;
    for (std::size_t i = 0; i < test.steps.size(); ++i) run_step(harness, test.steps[i], test.name, i);
    EXPECT_EQ(harness.platform.acquire_attempts, test.expected_acquires) << test.name;
    EXPECT_EQ(harness.platform.releases, test.expected_releases) << test.name;
    // Two lines per assertion taken, one per release, none for evaluations that change nothing.
    EXPECT_EQ(harness.lines.size(), static_cast<std::size_t>(2 * test.expected_acquires + test.expected_releases))
        << test.name;
  }
}

TEST(PowerAssertion, writes_its_inputs_when_taken_and_one_line_when_released) {
  Harness harness;
  harness.power.hold_web_playback();
  harness.power.sync_assertion();
  harness.power.release_web_playback();
  harness.power.sync_assertion();
  ASSERT_EQ(harness.lines.size(), 3u);
  EXPECT_EQ(harness.lines[0], "[PowerManager] assertion ON \u2014 web=true native_monitors=0 exclusive=false");
  EXPECT_EQ(harness.lines[2], "[PowerManager] assertion OFF");
}

TEST(PowerAssertion, quitting_releases_what_is_held_and_writes_nothing_otherwise) {
  Harness held;
  held.power.set_radio_session_waiting(true);
  held.power.hold_web_playback();
  held.power.set_native_network_monitors(2);
  held.power.sync_assertion();
  held.power.release_on_app_exit();
  EXPECT_FALSE(held.platform.held);
  EXPECT_EQ(held.lines.back(), "[PowerManager] assertion OFF");
  held.tick(1);  // every input was cleared: nothing is taken again
  EXPECT_FALSE(held.platform.held);

  Harness released;
  released.power.release_on_app_exit();
  EXPECT_TRUE(released.lines.empty());
}

TEST(PowerAssertion, a_refused_inhibitor_is_not_held_warns_once_and_is_asked_again_after_30_seconds) {
  Harness harness;
  harness.platform.refuse = true;
  harness.power.set_radio_session_waiting(true);
  harness.power.sync_assertion();
  harness.tick(29);
  EXPECT_FALSE(harness.power.assertion_held());
  EXPECT_EQ(harness.platform.acquire_attempts, 1);
  harness.tick(1);
  EXPECT_EQ(harness.platform.acquire_attempts, 2);
  ASSERT_EQ(harness.lines.size(), 1u);
  EXPECT_EQ(harness.lines[0].rfind("WARN [PowerManager] idle inhibitor unavailable", 0), 0u) << harness.lines[0];

  harness.platform.refuse = false;
  harness.tick(30);
  EXPECT_TRUE(harness.power.assertion_held());
  EXPECT_EQ(harness.platform.acquire_attempts, 3);
}

// Taken on the evaluator's thread before the main thread was known, it must still end there.
TEST(PowerAssertion, an_inhibitor_taken_before_changes_are_routed_is_released_where_they_go_later) {
  Harness harness;
  harness.power.hold_web_playback();
  harness.power.sync_assertion();
  ASSERT_TRUE(harness.platform.held);
  std::thread::id ran_on;
  harness.power.route_platform_changes([&ran_on](std::function<void()> change) -> Status {
    std::thread main_thread([&] {
      ran_on = std::this_thread::get_id();
      change();
    });
    main_thread.join();
    return {};
  });
  harness.power.release_web_playback();
  harness.power.sync_assertion();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(harness.platform.held);
  EXPECT_FALSE(harness.power.assertion_held());
}

}  // namespace
}  // namespace corvane::power
