#include "supervision/window_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::window_geometry {
namespace {

TEST(WindowGeometry, decide_size_fix) {
  struct Case {
    double width, height, monitor_width, monitor_height, scale;
    SizeFix expected;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1280, 800, 1440, 900, 2, SizeFix::Keep},
      {1468, 918, 1440, 900, 1, SizeFix::Keep},               // within the 2 % slack
      {1469, 900, 1440, 900, 1, SizeFix::ResetDefault},       // just past it in width
      {1440, 919, 1440, 900, 1, SizeFix::ResetDefault},       // and in height
      {640, 480, 1920, 1080, 1, SizeFix::Keep},               // the least usable size
      {1480, 900, 1440, 900, 1.01, SizeFix::ResetDefault},    // dividing would fit, but 1.01 is no scale
      {1480, 900, 1440, 900, 1.02, SizeFix::DivideByScale},
      {2880, 1800, 1440, 900, 2, SizeFix::DivideByScale},     // physical pixels stored as points
      {2880, 1800, 1440, 900, 1, SizeFix::ResetDefault},      // no scale to explain it
      {2880, 1800, 1440, 900, 1.01, SizeFix::ResetDefault},   // a scale of 1.01 explains nothing
      {1200, 900, 1440, 900, 3, SizeFix::Keep},
      {5000, 1800, 1440, 900, 2, SizeFix::ResetDefault},      // halved, still wider than the monitor
      {1000, 900, 600, 400, 2, SizeFix::ClampToMonitor},      // halved below the minimum, small monitor
      {639, 800, 1920, 1080, 1, SizeFix::ResetDefault},       // too narrow
      {800, 479, 1024, 768, 1, SizeFix::ClampToMonitor},      // too low on a small monitor
      {kNaN, 800, 1920, 1080, 1, SizeFix::ResetDefault},
      {1280, 800, 0, 1080, 1, SizeFix::ClampToMonitor},       // no monitor width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " on " << c.monitor_width << "x"
                                    << c.monitor_height << " scale " << c.scale);
    EXPECT_EQ(size_fix_name(decide_size_fix(c.width, c.height, c.monitor_width, c.monitor_height, c.scale)),
              size_fix_name(c.expected));
  }
}

TEST(WindowGeometry, default_size_is_centred_on_its_monitor) {
  struct Case {
    Rect monitor;
    Rect expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {320, 140, 1280, 800}},
      {{1920, 0, 1440, 900}, {1920 + 80, 50, 1280, 800}},
      {{0, 0, 1024, 768}, {51.2, 38.4, 921.6, 691.2}},  // 90 % of a small monitor
      {{0, 0, 600, 400}, {0, 0, 600, 400}},           // the minimum does not fit: the monitor's side
  };
  for (const Case& c : cases) {
    const Rect placed = default_centered(c.monitor);
    EXPECT_DOUBLE_EQ(placed.x, c.expected.x);
    EXPECT_DOUBLE_EQ(placed.y, c.expected.y);
    EXPECT_DOUBLE_EQ(placed.width, c.expected.width);
    EXPECT_DOUBLE_EQ(placed.height, c.expected.height);
  }
}

TEST(WindowGeometry, a_window_mostly_off_its_monitor_is_recentred_keeping_its_size) {
  struct Case {
    const char* name;
    Rect window;
    bool moves;
    Rect expected;
  };
  const Rect monitor{0, 0, 1440, 900};
  const Case cases[] = {
      {"far to the left", {-2000, 100, 1280, 800}, true, {80, 50, 1280, 800}},
      {"80 points showing on the right", {1360, 100, 1280, 800}, false, {}},
      {"79 points showing at the bottom", {100, 821, 1280, 800}, true, {80, 50, 1280, 800}},
      {"wider than the monitor, aligned to its left", {-3000, 0, 2000, 800}, true, {0, 50, 2000, 800}},
      {"fully on screen", {10, 10, 1280, 800}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(needs_recenter(c.window, monitor), c.moves);
    if (c.moves) {
      EXPECT_EQ(recentered(c.window, monitor), c.expected);
    }
  }
}

}  // namespace
}  // namespace corvane::window_geometry
