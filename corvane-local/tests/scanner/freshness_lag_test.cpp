#include <gtest/gtest.h>

#include <thread>

#include "corvane-local/scanner/freshness_lag.hpp"
#include "support/test_support.hpp"

namespace corvane::local {
namespace {

namespace lag = scanner::freshness_lag;
using namespace std::chrono_literals;

class FreshnessLagTest : public ::testing::Test {
 protected:
  lag::FreshnessLagTracker tracker;
};

TEST_F(FreshnessLagTest, VisibilityWithoutAPendingDiscoveryYieldsNothingAndLogsNothing) {
  testing::EventRecorder events;
  EXPECT_FALSE(tracker.note_album_visible(-77));
  tracker.note_file_discovered(-78, "/home/u/Music/a.flac");
  ASSERT_TRUE(tracker.note_album_visible(-78));
  EXPECT_FALSE(tracker.note_album_visible(-78));
  EXPECT_EQ(events.count("library_freshness_lag"), 1u);
}

TEST_F(FreshnessLagTest, EventCarriesSourceTypeAndTheLagSinceTheLatestDiscovery) {
  tracker.note_file_discovered(-1, "smb://nas/Music/a.flac");
  std::this_thread::sleep_for(30ms);
  tracker.note_file_discovered(-1, "smb://nas/Music/a.flac");
  tracker.note_file_discovered(-2, "/home/u/Music/b.flac");
  const auto network = tracker.note_album_visible(-1);
  const auto local = tracker.note_album_visible(-2);
  ASSERT_TRUE(network && local);
  EXPECT_EQ(network->source_type, "smb");
  EXPECT_EQ(local->source_type, "local");
  EXPECT_LT(network->lag_ms, 30u);
  EXPECT_EQ(tracker.drain_events(), (std::vector<lag::FreshnessLagEvent>{*network, *local}));
  EXPECT_TRUE(tracker.drain_events().empty());
}

TEST_F(FreshnessLagTest, UndrainedEventsKeepTheNewest64InOrder) {
  for (std::int64_t id = 1; id <= 65; ++id) {
    tracker.note_file_discovered(-id, "/p");
    ASSERT_TRUE(tracker.note_album_visible(-id));
  }
  const auto drained = tracker.drain_events();
  ASSERT_EQ(drained.size(), 64u);
  EXPECT_EQ(drained.front().file_id, -2);
  EXPECT_EQ(drained.back().file_id, -65);
}

TEST_F(FreshnessLagTest, PendingDiscoveriesAreBounded) {
  const std::int64_t base = -1'000'000;
  for (std::int64_t i = 0; i <= static_cast<std::int64_t>(lag::kMaxPendingDiscoveries); ++i) {
    tracker.note_file_discovered(base - i, "/p");
  }
  std::size_t events = 0;
  for (std::int64_t i = 0; i <= static_cast<std::int64_t>(lag::kMaxPendingDiscoveries); ++i) {
    events += tracker.note_album_visible(base - i) ? 1 : 0;
  }
  EXPECT_LE(events, lag::kMaxPendingDiscoveries);
}

TEST_F(FreshnessLagTest, TrackersOfTwoLibrariesShareNoDiscoveriesOrEvents) {
  lag::FreshnessLagTracker other;
  tracker.note_file_discovered(-5, "/home/u/Music/a.flac");
  EXPECT_FALSE(other.note_album_visible(-5));
  ASSERT_TRUE(tracker.note_album_visible(-5));
  EXPECT_TRUE(other.drain_events().empty());
  EXPECT_EQ(tracker.drain_events().size(), 1u);
}

TEST(FreshnessLagMilliseconds, WholeMillisecondsOfTheElapsedTime) {
  EXPECT_EQ(lag::lag_milliseconds(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(lag::lag_milliseconds(2s + 5ms), 2005u);
  EXPECT_EQ(lag::lag_milliseconds(-5ms), 0u);
}

}  // namespace
}  // namespace corvane::local
