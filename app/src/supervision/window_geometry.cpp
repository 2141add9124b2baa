#include "supervision/window_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::window_geometry {
namespace {

constexpr double kMinWidth = 640;
constexpr double kMinHeight = 480;
constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 800;
constexpr double kMonitorSlack = 1.02;
constexpr double kMinVisible = 80;

bool fits(double width, double height, double monitor_width, double monitor_height) {
  return width <= monitor_width * kMonitorSlack && height <= monitor_height * kMonitorSlack;
}

double default_side(double monitor_side, double minimum) {
  const double side = std::max(monitor_side * 0.9, std::min(monitor_side, minimum));
  return std::isnan(side) ? monitor_side * 0.9 : side;
}

// The origin that centres `size` on the monitor's axis, never before the monitor's start.
double centred_origin(double monitor_origin, double monitor_side, double size) {
  return std::max(monitor_origin, monitor_origin + (monitor_side - size) / 2);
}

}  // namespace

std::string_view size_fix_name(SizeFix fix) {
  switch (fix) {
    case SizeFix::Keep:
      return "Keep";
    case SizeFix::DivideByScale:
      return "DivideByScale";
    case SizeFix::ResetDefault:
      return "ResetDefault";
    case SizeFix::ClampToMonitor:
      return "ClampToMonitor";
  }
  return "Keep";
}

SizeFix decide_size_fix(double width, double height, double monitor_width, double monitor_height, double scale) {
  const bool unusable = !std::isfinite(width) || !std::isfinite(height) || width < kMinWidth || height < kMinHeight ||
                        monitor_width < 1 || monitor_height < 1;
  if (!unusable) {
    if (fits(width, height, monitor_width, monitor_height)) return SizeFix::Keep;
    if (scale > 1.01) {
      const double logical_width = width / scale;
      const double logical_height = height / scale;
      if (logical_width >= kMinWidth && logical_height >= kMinHeight &&
          fits(logical_width, logical_height, monitor_width, monitor_height)) {
        return SizeFix::DivideByScale;
      }
    }
  }
  return monitor_width >= kDefaultWidth && monitor_height >= kDefaultHeight ? SizeFix::ResetDefault
                                                                            : SizeFix::ClampToMonitor;
}

Rect default_centered(const Rect& monitor) {
  const bool roomy = monitor.width >= kDefaultWidth && monitor.height >= kDefaultHeight;
  const double width = roomy ? kDefaultWidth : default_side(monitor.width, kMinWidth);
  const double height = roomy ? kDefaultHeight : default_side(monitor.height, kMinHeight);
  return {centred_origin(monitor.x, monitor.width, width), centred_origin(monitor.y, monitor.height, height), width,
          height};
}

bool needs_recenter(const Rect& window, const Rect& monitor) {
  const double visible_width =
      std::min(window.x + window.width, monitor.x + monitor.width) - std::max(window.x, monitor.x);
  const double visible_height =
      std::min(window.y + window.height, monitor.y + monitor.height) - std::max(window.y, monitor.y);
  return visible_width < kMinVisible || visible_height < kMinVisible;
}

Rect recentered(const Rect& window, const Rect& monitor) {
  return {centred_origin(monitor.x, monitor.width, window.width), centred_origin(monitor.y, monitor.height, window.height),
          window.width, window.height};
}

}  // namespace corvane::window_geometry
