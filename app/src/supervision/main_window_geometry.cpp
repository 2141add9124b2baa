#include "supervision/main_window_geometry.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"

namespace corvane::window_geometry {
namespace {

using platform::shell::ScreenArea;
using platform::shell::WindowGeometry;

constexpr std::string_view kGeometryTarget = "corvane_connector::window_geometry";
// Where the defaults go when no monitor is known.
constexpr Rect kFallbackMonitor{0, 0, 1920, 1080};

Rect rect_of(const ScreenArea& screen) {
  return {static_cast<double>(screen.x), static_cast<double>(screen.y), static_cast<double>(screen.width),
          static_cast<double>(screen.height)};
}

long whole(double value) { return std::lround(value); }

WindowGeometry placed(const Rect& rect, bool maximized) {
  return {static_cast<int>(whole(rect.x)), static_cast<int>(whole(rect.y)), static_cast<int>(whole(rect.width)),
          static_cast<int>(whole(rect.height)), maximized};
}

void apply_default_centered(const platform::shell::Window& window, std::string_view label, const Rect& monitor) {
  const Rect target = default_centered(monitor);
  if (const Status set = window.set_geometry(placed(target, false)); !set) {
    CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: set_size(default) failed: {}", label, set.error().message);
    return;
  }
  CORVANE_LOG_INFO(kGeometryTarget, "[window-geometry] {}: reset to default {}x{} at ({},{})", label,
                   whole(target.width), whole(target.height), whole(target.x), whole(target.y));
}

void ensure_position_on_monitor(const platform::shell::Window& window, std::string_view label, const Rect& current,
                                bool maximized, const Rect& monitor) {
  if (!needs_recenter(current, monitor)) return;
  const Rect target = recentered(current, monitor);
  if (const Status set = window.set_geometry(placed(target, maximized)); !set) {
    CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: recenter failed: {}", label, set.error().message);
    return;
  }
  CORVANE_LOG_INFO(kGeometryTarget, "[window-geometry] {}: recentered off-screen window to ({},{})", label,
                   whole(target.x), whole(target.y));
}

bool holds(const ScreenArea& screen, double x, double y) {
  return x >= screen.x && x < screen.x + screen.width && y >= screen.y && y < screen.y + screen.height;
}

}  // namespace

std::optional<ScreenArea> monitor_of(const Rect& window, const std::vector<ScreenArea>& screens) {
  const double centre_x = window.x + window.width / 2;
  const double centre_y = window.y + window.height / 2;
  for (const ScreenArea& screen : screens) {
    if (holds(screen, centre_x, centre_y)) return screen;
  }
  for (const ScreenArea& screen : screens) {
    if (screen.primary) return screen;
  }
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

void sanitize_main_window(const platform::shell::AppHandle& app, const platform::shell::Window& window,
                          std::string_view label) {
  if (window.label() != app::kMainWindowLabel) return;
  const Result<WindowGeometry> geometry = window.geometry();
  if (!geometry) {
    CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: inner_size failed: {}", label, geometry.error().message);
    return;
  }
  Rect current{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
               static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
  const std::optional<ScreenArea> screen = monitor_of(current, app.screens());
  if (!screen) {
    CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: no monitor \u2014 applying defaults", label);
    apply_default_centered(window, label, kFallbackMonitor);
    return;
  }
  const double scale = screen->scale;
  if (!(scale > 0) || !std::isfinite(scale)) {
    CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: invalid scale_factor={}", label, scale);
    return;
  }
  const Rect monitor = rect_of(*screen);
  const SizeFix fix = decide_size_fix(current.width, current.height, monitor.width, monitor.height, scale);
  CORVANE_LOG_INFO(kGeometryTarget, "[window-geometry] {}: outer_logical={}x{} monitor_logical={}x{} scale={:.2f} fix={}",
                   label, whole(current.width), whole(current.height), whole(monitor.width), whole(monitor.height),
                   scale, size_fix_name(fix));
  switch (fix) {
    case SizeFix::ResetDefault:
    case SizeFix::ClampToMonitor:
      apply_default_centered(window, label, monitor);
      return;
    case SizeFix::DivideByScale: {
      current.width /= scale;
      current.height /= scale;
      if (const Status set = window.set_geometry(placed(current, geometry->maximized)); !set) {
        CORVANE_LOG_WARN(kGeometryTarget, "[window-geometry] {}: set_size(DivideByScale) failed: {}", label,
                         set.error().message);
      } else {
        CORVANE_LOG_INFO(kGeometryTarget, "[window-geometry] {}: corrected physical-as-logical \u2192 {}x{}", label,
                         whole(current.width), whole(current.height));
      }
      break;
    }
    case SizeFix::Keep:
      break;
  }
  ensure_position_on_monitor(window, label, current, geometry->maximized, monitor);
}

void sanitize_main_window_on_boot(const platform::shell::AppHandle& app, const platform::shell::Window& window) {
  sanitize_main_window(app, window, "boot-immediate");
  const std::shared_ptr<runtime::Runtime> runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  // The passes wait for the main thread's answers: the blocking pool, not a timer's worker.
  const auto later = [app, window, weak = std::weak_ptr<runtime::Runtime>(runtime)](std::string label) {
    return [app, window, weak, label = std::move(label)] {
      if (const auto runtime = weak.lock()) {
        runtime->post_blocking([app, window, label] { sanitize_main_window(app, window, label); }, "window-geometry");
      }
    };
  };
  (void)runtime->run_after(std::chrono::milliseconds(350), later("boot-deferred-350ms"), "window-geometry");
  (void)runtime->run_after(std::chrono::milliseconds(1000), later("boot-deferred-1s"), "window-geometry");
}

}  // namespace corvane::window_geometry
