// The web view supervision's compiled timings that run only on real timers (loops, dialogs,
// evaluators): each would take its whole length of real time to meet, so they are held here
// by value. The decisions they feed are tested on virtual clocks beside their code.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "boot/frontend_freshness.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "boot/webview_cache.hpp"
#include "boot/webview_js_boot_heal.hpp"
#include "supervision/escape_hatches_reset.hpp"
#include "supervision/power.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(SupervisionFixedTimings, compiled_values) {
  EXPECT_EQ(webview_js_boot_heal::kBootWindow, 25s);
  EXPECT_EQ(webview_cache::kLaunchFallback, 20s);
  EXPECT_EQ(webview_cache::kCacheClearLimit, 2s);
  EXPECT_EQ(escape_hatches::kConfirmResetWait, 120s);
  EXPECT_EQ(power::PowerTimings{}.evaluator_period, 1s);
  EXPECT_EQ(frontend_freshness::kFocusTick, 5s);
  EXPECT_EQ(frontend_freshness::kUpdatingPause, 1500ms);
  ::unsetenv(frontend_freshness::kPollIntervalVariable);
  ::unsetenv(frontend_freshness::kActionDebounceVariable);
  const frontend_freshness::FreshnessTimings freshness = frontend_freshness::freshness_timings_from_environment();
  EXPECT_EQ(freshness.focused_poll, 15min);
  EXPECT_EQ(freshness.unfocused_poll, 1h);
  EXPECT_EQ(freshness.action_debounce, 5min);
}

}  // namespace
}  // namespace corvane
