#pragma once
// Start-up milestones (service ready, web view launched and painted, album wall visible) and
// the durations of the boot-time background passes, in milliseconds since the boot instant.
// Each milestone is logged once; the complete set of milestones is summarised once, with a
// beacon, and the complete set of durations once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/poison_mutex.hpp"

namespace corvane::boot_phase_timing {

inline constexpr std::string_view kTarget = "corvane_connector_core::boot_phase_timing";

struct Timings {
  std::optional<std::uint64_t> service_ready_ms;
  std::optional<std::uint64_t> webview_launch_ms;
  std::optional<std::uint64_t> webview_paint_ms;
  std::optional<std::uint64_t> albums_visible_ms;
  std::optional<std::uint64_t> purge_ms;
  std::optional<std::uint64_t> backfill_ms;
  std::optional<std::uint64_t> health_ms;
  std::optional<std::uint64_t> manifest_ms;
  bool phases_logged = false;
  bool boot_phase_logged = false;
};

// The first-paint gate's waits: for the paint, the quiet period after it, and how long the
// album wall may take before the watchdog notes it.
struct FirstPaintGateTimes {
  std::chrono::milliseconds paint_wait{10'000};
  std::chrono::milliseconds quiet{250};
  std::chrono::milliseconds albums_watch{15'000};
};

// Called from any thread or task. The first three milestones are taken once by an atomic swap
// before the lock, so two concurrent calls record once.
class BootPhaseTimings {
 public:
  explicit BootPhaseTimings(std::function<std::uint64_t()> elapsed_ms);

  void record_service_ready();
  void record_webview_launch();
  void record_webview_paint();
  // The first call's moment stays; every call marks the album wall visible.
  void record_albums_visible();

  // Durations measured by the caller; a later call overwrites.
  void record_purge_ms(std::uint64_t ms);
  void record_backfill_ms(std::uint64_t ms);
  void record_health_ms(std::uint64_t ms);
  void record_manifest_ms(std::uint64_t ms);

  // Blocks the calling thread until deferred background work may start: the paint (or the
  // paint wait running out), then the quiet period. Each completed wait starts one
  // albums-visible watchdog. False when the program is ending instead. Never on an I/O thread.
  bool wait_until_idle_after_first_paint(const FirstPaintGateTimes& times = {});
  // The program is ending: every gate wait, running or to come, returns at once, and no
  // deferred work is let start by it (no watchdog either).
  void end_waits();

  Timings timings();
  bool webview_painted() const { return webview_paint_.load(); }
  bool albums_visible() const { return albums_visible_.load(); }

 private:
  void record_moment(std::atomic<bool>& taken, std::optional<std::uint64_t> Timings::*field, std::string_view name);
  void record_duration(std::optional<std::uint64_t> Timings::*field, std::uint64_t ms);

  std::function<std::uint64_t()> elapsed_ms_;
  std::atomic<bool> service_ready_{false};
  std::atomic<bool> webview_launch_{false};
  std::atomic<bool> webview_paint_{false};
  std::atomic<bool> albums_visible_{false};
  std::atomic<bool> ending_{false};
  PoisonMutex<Timings> timings_;
  // Wakes the gate's waiters on the paint and the watchdogs on the album wall.
  std::mutex gate_lock_;
  std::condition_variable_any gate_changed_;
  // One per completed gate wait; stopped and joined with the timings.
  std::vector<std::jthread> albums_watchdogs_;  // guarded by gate_lock_
};

// The moments summary and its "boot_phases" beacon, once all four moments are known; run
// under the timings' lock.
void maybe_log_boot_phases(Timings& timings);

// A program's timings, counted from `boot_e4_timing::boot_start()`. The app keeps one in its
// managed state and hands it to the areas that note its milestones.
std::shared_ptr<BootPhaseTimings> make_boot_timings();

}  // namespace corvane::boot_phase_timing
