#include "remote/tunnel_pause_schedule.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

using std::chrono::seconds;

TEST(TunnelPauseSchedule, FollowsTheTableOfRunEndings) {
  const struct {
    const char* name;
    seconds pause;
    TunnelRunSummary run;
    TunnelPauseStep step;
  } cases[] = {
      {"no URL doubles", seconds(5), {}, {seconds(10), seconds(10)}},
      {"no URL is capped at 60", seconds(40), {}, {seconds(60), seconds(60)}},
      {"URL keeps the first pause", seconds(5), {.url_acquired = true}, {seconds(5), seconds(5)}},
      {"rate limit waits 900", seconds(5), {.rate_limited = true}, {seconds(900), seconds(900)}},
      {"rate limit wins over a URL", seconds(5), {.rate_limited = true, .url_acquired = true},
       {seconds(900), seconds(900)}},
      {"after a rate limit a run without URL waits 60", seconds(900), {}, {seconds(60), seconds(60)}},
  };
  for (const auto& c : cases) EXPECT_EQ(pause_after_run(c.pause, c.run), c.step) << c.name;
}

TEST(TunnelPauseSchedule, RepeatedStartFailuresWaitFiveTenTwentyFortySixty) {
  std::vector<seconds> waits;
  seconds pause = kFirstTunnelPause;
  for (int i = 0; i < 6; ++i) {
    const TunnelPauseStep step = pause_after_start_failure(pause);
    waits.push_back(step.wait);
    pause = step.pause_after;
  }
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)}));
}

}  // namespace
}  // namespace corvane::tunnel
