// The bundle channel's fixed time limits and bounds. Each would take its whole length of real
// time to meet through a request or a wait, so they are held here by value; the behaviour at
// each bound is tested where it is cheap (the crawl's counts in the pin check's peer test).
#include <chrono>

#include <gtest/gtest.h>

#include "diagnostics/boot_phase_timing.hpp"
#include "ui_bundle/pin_check.hpp"
#include "ui_bundle/release_manifest.hpp"
#include "ui_bundle/update_check.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(UiBundleFixedLimits, requests_waits_and_download_bounds) {
  EXPECT_EQ(ui_bundle_update::kPinTimeLimit, 8s);
  EXPECT_EQ(ui_bundle_update::kFileTimeLimit, 20s);
  EXPECT_EQ(ui_bundle_update::kMaxCrawlFiles, 400u);
  EXPECT_EQ(ui_bundle_update::kMaxCrawlBytes, 40u * 1024 * 1024);
  EXPECT_EQ(release_manifest::kFetchTimeLimit, 5s);
  EXPECT_EQ(release_manifest::kStartupTimeLimit, 8s);
  EXPECT_EQ(release_manifest::kPeriod, 6h);
  EXPECT_EQ(updater::kTagTimeLimit, 15s);
  // The first-paint gate that the pin check and the other deferred work wait behind.
  const boot_phase_timing::FirstPaintGateTimes gate;
  EXPECT_EQ(gate.paint_wait, 10s);
  EXPECT_EQ(gate.quiet, 250ms);
  EXPECT_EQ(gate.albums_watch, 15s);
}

}  // namespace
}  // namespace corvane
