#include <gtest/gtest.h>

#include <atomic>

#include "transport/gapless_coverage.hpp"

namespace corvane::gapless_coverage {
namespace {

std::atomic<std::uint64_t> fake_now{100000};
std::uint64_t fake_clock() { return fake_now.load(); }

struct FakeCoverageClock {
  FakeCoverageClock() { set_clock_for_tests(&fake_clock); }
  ~FakeCoverageClock() { set_clock_for_tests(nullptr); }
  void advance(std::uint64_t ms) { fake_now += ms; }
};

TEST(GaplessCoverage, boundaries_closer_than_two_seconds_count_once_per_renderer) {
  FakeCoverageClock clock;
  GaplessCoverage coverage;
  EXPECT_EQ(coverage.record_boundary("cov-window", true, false, 0), BoundaryClass::Gapless);
  clock.advance(1999);
  EXPECT_EQ(coverage.record_boundary("cov-window", true, false, 0), std::nullopt);
  EXPECT_EQ(coverage.record_boundary("cov-window-other", false, false, 0), BoundaryClass::Gap);
  clock.advance(1);
  EXPECT_EQ(coverage.record_boundary("cov-window", false, true, 0), BoundaryClass::Handoff);
  EXPECT_EQ(coverage.snapshot("cov-window"), (CoverageCounts{1, 1, 0}));
  EXPECT_EQ(coverage.snapshot("cov-window-other"), (CoverageCounts{0, 0, 1}));
}

TEST(GaplessCoverage, silence_runs_from_the_first_silent_sample_until_playing_again) {
  FakeCoverageClock clock;
  GaplessCoverage coverage;
  coverage.observe_transport_state("cov-silence", "PLAYING");
  coverage.observe_transport_state("cov-silence", "STOPPED");
  clock.advance(300);
  coverage.observe_transport_state("cov-silence", "PAUSED");
  clock.advance(600);
  coverage.observe_transport_state("cov-silence", "NO_MEDIA_PRESENT");
  coverage.observe_transport_state("cov-silence", "stopped");  // not a state: no change
  clock.advance(600);
  EXPECT_EQ(coverage.measured_silence_ms("cov-silence"), 1500u);
  coverage.observe_transport_state("cov-silence", "TRANSITIONING");
  EXPECT_EQ(coverage.measured_silence_ms("cov-silence"), 0u);
}

TEST(GaplessCoverage, outcomes_map_to_their_classes) {
  FakeCoverageClock clock;
  GaplessCoverage coverage;
  const struct {
    std::string_view outcome;
    std::optional<std::string_view> detail;
    BoundaryClass expected;
  } cases[] = {
      {"handoff_ok", std::nullopt, BoundaryClass::Gapless},
      {"nudged", std::nullopt, BoundaryClass::Gapless},
      {"nudged", "other", BoundaryClass::Gapless},
      {"nudged", "auto_resumed", BoundaryClass::Handoff},
      {"fell_back", "prefetch_never_reached", BoundaryClass::Handoff},
      {"fell_back", std::nullopt, BoundaryClass::Handoff},
      {"something_else", std::nullopt, BoundaryClass::Gap},
  };
  for (const auto& item : cases) {
    clock.advance(kBoundaryWindowMs);
    EXPECT_EQ(coverage.record_from_boundary_outcome("cov-outcomes", item.outcome, item.detail), item.expected) << item.outcome;
  }
}

TEST(GaplessCoverage, a_pending_boundary_is_taken_once_and_cleared_by_a_recorded_one) {
  FakeCoverageClock clock;
  GaplessCoverage coverage;
  coverage.mark_boundary_pending("cov-pending");
  EXPECT_TRUE(coverage.take_boundary_pending("cov-pending"));
  EXPECT_FALSE(coverage.take_boundary_pending("cov-pending"));
  coverage.mark_boundary_pending("cov-pending");
  clock.advance(kBoundaryWindowMs);
  (void)coverage.record_boundary("cov-pending", true, false, 0);
  EXPECT_FALSE(coverage.take_boundary_pending("cov-pending"));
}

}  // namespace
}  // namespace corvane::gapless_coverage
