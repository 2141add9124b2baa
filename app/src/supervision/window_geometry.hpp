#pragma once
// Repairing the main window's restored size and position against its monitor: a window too
// small, far larger than the monitor, sized in physical pixels as if they were logical points,
// or mostly off-screen. All values are logical points.

#include <cstdint>
#include <string_view>

namespace corvane::window_geometry {

enum class SizeFix : std::uint8_t { Keep = 0, DivideByScale = 1, ResetDefault = 2, ClampToMonitor = 3 };

std::string_view size_fix_name(SizeFix fix);

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

SizeFix decide_size_fix(double width, double height, double monitor_width, double monitor_height, double scale);

// 1280 x 800 on a monitor at least that large; else per axis 90 % of the monitor, at least the
// minimum (640 x 480) where the monitor has room for it; centred, never left of or above the
// monitor's origin.
Rect default_centered(const Rect& monitor);

// Where a window must move so that it can be reached (at least 80 points of it visible on both
// axes): the monitor's centre with its size kept; nothing when it is reachable already.
bool needs_recenter(const Rect& window, const Rect& monitor);
Rect recentered(const Rect& window, const Rect& monitor);

}  // namespace corvane::window_geometry
