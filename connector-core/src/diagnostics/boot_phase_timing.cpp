#include "diagnostics/boot_phase_timing.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/startup_timing.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::boot_phase_timing {

BootPhaseTimings::BootPhaseTimings(std::function<std::uint64_t()> elapsed_ms) : elapsed_ms_(std::move(elapsed_ms)) {}

void BootPhaseTimings::record_moment(std::atomic<bool>& taken, std::optional<std::uint64_t> Timings::*field,
                                     std::string_view name) {
  if (taken.exchange(true)) return;
  const std::uint64_t ms = elapsed_ms_();
  {
    auto timings = timings_.lock();
    (*timings).*field = ms;
    maybe_log_boot_phases(*timings);
  }
  CORVANE_LOG_INFO(kTarget, "[boot_phases] milestone={} ms={}", name, ms);
}

void BootPhaseTimings::record_service_ready() {
  record_moment(service_ready_, &Timings::service_ready_ms, "service_ready");
}
void BootPhaseTimings::record_webview_launch() {
  record_moment(webview_launch_, &Timings::webview_launch_ms, "webview_launch");
}
void BootPhaseTimings::record_webview_paint() {
  record_moment(webview_paint_, &Timings::webview_paint_ms, "webview_paint");
  // Taking the lock orders the flag before a waiter's check, so no wake-up is lost.
  { std::lock_guard lock(gate_lock_); }
  gate_changed_.notify_all();
}

void BootPhaseTimings::record_albums_visible() {
  const std::uint64_t ms = elapsed_ms_();
  {
    auto timings = timings_.lock();
    if (!timings->albums_visible_ms) {
      timings->albums_visible_ms = ms;
      CORVANE_LOG_INFO(kTarget, "[boot_phases] milestone=albums_visible ms={}", ms);
    }
    albums_visible_.store(true);
    maybe_log_boot_phases(*timings);
  }
  { std::lock_guard lock(gate_lock_); }
  gate_changed_.notify_all();
}

void BootPhaseTimings::end_waits() {
  {
    std::lock_guard lock(gate_lock_);
    ending_.store(true);
  }
  gate_changed_.notify_all();
}

bool BootPhaseTimings::wait_until_idle_after_first_paint(const FirstPaintGateTimes& times) {
  bool painted = false;
  {
    std::unique_lock lock(gate_lock_);
    painted = gate_changed_.wait_for(lock, times.paint_wait, [this] { return webview_paint_.load() || ending_.load(); });
    if (ending_.load()) return false;
  }
  if (!painted) {
    CORVANE_LOG_INFO(kTarget, "[boot] idle-after-first-paint \u2014 webview_paint wait timed out after {}ms; continuing",
                     times.paint_wait.count());
  }
  {
    std::unique_lock lock(gate_lock_);
    if (gate_changed_.wait_for(lock, times.quiet, [this] { return ending_.load(); })) return false;
  }
  CORVANE_LOG_INFO(kTarget, "[boot] idle-after-first-paint \u2014 deferred library work may start (paint={} albums={})",
                   webview_paint_.load(), albums_visible_.load());
  std::lock_guard lock(gate_lock_);
  albums_watchdogs_.emplace_back([this, limit = times.albums_watch](std::stop_token stop) {
    bool visible = false;
    {
      std::unique_lock watch(gate_lock_);
      visible = gate_changed_.wait_for(watch, stop, limit, [this] { return albums_visible_.load(); });
    }
    if (!visible && !stop.stop_requested()) {
      CORVANE_LOG_INFO(kTarget, "[boot] albums not visible after {}ms (watchdog \u2014 non-blocking)", limit.count());
    }
  });
  return true;
}

void BootPhaseTimings::record_duration(std::optional<std::uint64_t> Timings::*field, std::uint64_t ms) {
  auto timings = timings_.lock();
  (*timings).*field = ms;
  if (timings->boot_phase_logged) return;
  if (!timings->purge_ms || !timings->backfill_ms || !timings->health_ms || !timings->manifest_ms) return;
  timings->boot_phase_logged = true;
  CORVANE_LOG_INFO(kTarget, "[boot-phase] purge_ms={} backfill_ms={} health_ms={} manifest_ms={}", *timings->purge_ms,
                   *timings->backfill_ms, *timings->health_ms, *timings->manifest_ms);
}

void BootPhaseTimings::record_purge_ms(std::uint64_t ms) { record_duration(&Timings::purge_ms, ms); }
void BootPhaseTimings::record_backfill_ms(std::uint64_t ms) { record_duration(&Timings::backfill_ms, ms); }
void BootPhaseTimings::record_health_ms(std::uint64_t ms) { record_duration(&Timings::health_ms, ms); }
void BootPhaseTimings::record_manifest_ms(std::uint64_t ms) { record_duration(&Timings::manifest_ms, ms); }

Timings BootPhaseTimings::timings() {
  auto timings = timings_.lock();
  return *timings;
}

void maybe_log_boot_phases(Timings& timings) {
  if (timings.phases_logged) return;
  if (!timings.service_ready_ms || !timings.webview_launch_ms || !timings.webview_paint_ms ||
      !timings.albums_visible_ms) {
    return;
  }
  timings.phases_logged = true;
  CORVANE_LOG_INFO(kTarget, "[boot_phases] service_ready_ms={} webview_launch_ms={} webview_paint_ms={} albums_visible_ms={}",
                   *timings.service_ready_ms, *timings.webview_launch_ms, *timings.webview_paint_ms,
                   *timings.albums_visible_ms);
  diagnostic_log::log("info", "system", "boot_phases",
                      nlohmann::json{{"service_ready_ms", *timings.service_ready_ms},
                                     {"webview_launch_ms", *timings.webview_launch_ms},
                                     {"webview_paint_ms", *timings.webview_paint_ms},
                                     {"albums_visible_ms", *timings.albums_visible_ms}});
}

std::shared_ptr<BootPhaseTimings> make_boot_timings() {
  return std::make_shared<BootPhaseTimings>([] { return boot_e4_timing::elapsed_ms(); });
}

}  // namespace corvane::boot_phase_timing
