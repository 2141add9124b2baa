// Start-up milestones and boot-pass durations: each moment once, each summary once, written by
// the call that completes its set.

#include "diagnostics/boot_phase_timing.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/discovery_log_capture.hpp"

namespace corvane::boot_phase_timing {
namespace {

// A clock the test moves: each test starts at its own value so that its lines are its own.
class SteppedClock {
 public:
  explicit SteppedClock(std::uint64_t start) : now_(start) {}
  std::function<std::uint64_t()> source() {
    return [this] { return now_; };
  }
  void advance(std::uint64_t ms) { now_ += ms; }

 private:
  std::uint64_t now_;
};

using Recorder = void (BootPhaseTimings::*)();

TEST(BootPhaseMoments, each_moment_is_taken_once_and_the_set_is_summarised_once_in_any_order) {
  struct Case {
    std::uint64_t start;
    std::vector<Recorder> order;
  };
  const Case cases[] = {
      {910000, {&BootPhaseTimings::record_service_ready, &BootPhaseTimings::record_webview_launch,
                &BootPhaseTimings::record_webview_paint, &BootPhaseTimings::record_albums_visible}},
      {920000, {&BootPhaseTimings::record_albums_visible, &BootPhaseTimings::record_webview_paint,
                &BootPhaseTimings::record_service_ready, &BootPhaseTimings::record_webview_launch}},
  };
  for (const Case& c : cases) {
    const auto text_log = discovery_test::watch_text_log();
    const auto beacons = discovery_test::watch_diagnostic_log();
    SteppedClock clock(c.start);
    BootPhaseTimings timings(clock.source());
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      clock.advance(10);
      (timings.*c.order[i])();
      // Every recorder again, later: nothing moves.
      clock.advance(1000);
      (timings.*c.order[i])();
      EXPECT_EQ(text_log.lines_with("[boot_phases] service_ready_ms=").size(), i + 1 == c.order.size() ? 1u : 0u);
    }
    const Timings recorded = timings.timings();
    std::vector<std::uint64_t> moments;
    for (auto field : {&Timings::service_ready_ms, &Timings::webview_launch_ms, &Timings::webview_paint_ms,
                       &Timings::albums_visible_ms}) {
      ASSERT_TRUE(recorded.*field);
      moments.push_back(*(recorded.*field));
    }
    std::vector<std::uint64_t> expected(4);
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const std::size_t slot = c.order[i] == &BootPhaseTimings::record_service_ready    ? 0
                               : c.order[i] == &BootPhaseTimings::record_webview_launch ? 1
                               : c.order[i] == &BootPhaseTimings::record_webview_paint  ? 2
                                                                                         : 3;
      expected[slot] = c.start + 10 * (i + 1) + 1000 * i;
    }
    EXPECT_EQ(moments, expected) << c.start;
    EXPECT_TRUE(timings.webview_painted());
    EXPECT_TRUE(timings.albums_visible());

    EXPECT_EQ(text_log.lines_with("milestone=webview_paint ms=" + std::to_string(expected[2])).size(), 1u);
    EXPECT_EQ(text_log.lines_with("milestone=webview_paint").size(), 1u);
    EXPECT_EQ(text_log.lines_with("milestone=albums_visible").size(), 1u);
    const std::string summary = "[boot_phases] service_ready_ms=" + std::to_string(expected[0]) +
                                " webview_launch_ms=" + std::to_string(expected[1]) +
                                " webview_paint_ms=" + std::to_string(expected[2]) +
                                " albums_visible_ms=" + std::to_string(expected[3]);
    EXPECT_EQ(text_log.lines_with(summary).size(), 1u) << summary;
    const auto beacon = beacons.lines_with("\"boot_phases\"");
    ASSERT_EQ(beacon.size(), 1u);
    EXPECT_NE(beacon[0].find("\"service_ready_ms\":" + std::to_string(expected[0])), std::string::npos) << beacon[0];
    EXPECT_NE(beacon[0].find("\"albums_visible_ms\":" + std::to_string(expected[3])), std::string::npos) << beacon[0];
  }
}

TEST(BootPhaseDurations, the_summary_is_written_once_when_all_four_are_known_with_the_latest_values) {
  const auto text_log = discovery_test::watch_text_log();
  SteppedClock clock(0);
  BootPhaseTimings timings(clock.source());
  timings.record_health_ms(120);
  timings.record_health_ms(80);
  timings.record_purge_ms(31);
  timings.record_backfill_ms(4102);
  EXPECT_TRUE(text_log.lines_with("[boot-phase] purge_ms=").empty());
  timings.record_manifest_ms(8007);
  timings.record_manifest_ms(9);
  const auto summaries = text_log.lines_with("[boot-phase] purge_ms=");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_NE(summaries[0].find("[boot-phase] purge_ms=31 backfill_ms=4102 health_ms=80 manifest_ms=8007"),
            std::string::npos)
      << summaries[0];
  EXPECT_EQ(timings.timings().manifest_ms, 9u);
  EXPECT_TRUE(text_log.lines_with("[boot_phases]").empty());
}

TEST(FirstPaintGate, opens_a_quiet_period_after_the_paint_or_after_the_paint_wait_runs_out) {
  using namespace std::chrono_literals;
  enum class Paint { Before, During, Never };
  struct Case {
    Paint paint;
    bool albums_visible;
    // Distinct waits, so that each case's lines are its own.
    std::chrono::milliseconds paint_wait;
    std::chrono::milliseconds albums_watch;
  };
  const std::vector<Case> cases = {
      {Paint::Before, true, 1'501ms, 41ms},
      {Paint::During, false, 1'502ms, 42ms},
      {Paint::Never, false, 203ms, 43ms},
  };
  const auto text_log = discovery_test::watch_text_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paint_wait.count());
    SteppedClock clock(0);
    BootPhaseTimings timings(clock.source());
    if (c.albums_visible) timings.record_albums_visible();
    if (c.paint == Paint::Before) timings.record_webview_paint();
    std::jthread painter;
    if (c.paint == Paint::During) {
      painter = std::jthread([&timings] {
        std::this_thread::sleep_for(100ms);
        timings.record_webview_paint();
      });
    }
    const FirstPaintGateTimes times{c.paint_wait, 30ms, c.albums_watch};
    const auto started = std::chrono::steady_clock::now();
    timings.wait_until_idle_after_first_paint(times);
    const auto waited = std::chrono::steady_clock::now() - started;
    const std::string timeout_line =
        "webview_paint wait timed out after " + std::to_string(c.paint_wait.count()) + "ms; continuing";
    if (c.paint == Paint::Never) {
      EXPECT_GE(waited, c.paint_wait + times.quiet);
      EXPECT_EQ(text_log.lines_with(timeout_line).size(), 1u);
    } else {
      // The paint wakes the gate long before its wait runs out.
      EXPECT_LT(waited, 1'000ms);
      EXPECT_GE(waited, times.quiet);
      EXPECT_TRUE(text_log.lines_with(timeout_line).empty());
    }
    const std::string watchdog_line = "[boot] albums not visible after " + std::to_string(c.albums_watch.count()) + "ms";
    if (c.albums_visible) {
      std::this_thread::sleep_for(c.albums_watch + 150ms);
      EXPECT_TRUE(text_log.lines_with(watchdog_line).empty());
    } else {
      // The watchdog's thread can run late on a busy machine: its line is waited for.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (text_log.lines_with(watchdog_line).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(text_log.lines_with(watchdog_line).size(), 1u);
    }
  }
  const bool paint_false_logged = !text_log.lines_with("deferred library work may start (paint=false albums=false)").empty();
  EXPECT_TRUE(paint_false_logged);
}

}  // namespace
}  // namespace corvane::boot_phase_timing
