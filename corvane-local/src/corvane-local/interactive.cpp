#include "corvane-local/interactive.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

namespace corvane::local::interactive {
namespace {

constexpr std::uint64_t kWindowMs = 5000;
constexpr std::uint64_t kYieldBatchLimit = 25;

// Unix milliseconds, or none when the clock reads before 1970.
std::optional<std::uint64_t> unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

bool read_in_flight(const InteractiveMode& mode) { return mode.reads_in_flight.load() > 0; }

bool window_live(InteractiveMode& mode) {
  if (!mode.active.load()) return false;
  const std::uint64_t deadline = mode.expires_ms.load();
  const auto now = unix_ms_now();
  const bool live = deadline != 0 && (!now || *now <= deadline);
  if (!live) mode.active.store(false);
  return live;
}

}  // namespace

void begin_catalog_read(InteractiveMode& mode) { mode.reads_in_flight.fetch_add(1); }

void end_catalog_read(InteractiveMode& mode) { mode.reads_in_flight.fetch_sub(1); }

bool catalog_reads_in_flight(const InteractiveMode& mode) { return read_in_flight(mode); }

void set_interactive_mode(InteractiveMode& mode, bool on) {
  if (!on) {
    mode.active.store(false);
    mode.expires_ms.store(0);
    return;
  }
  const auto now = unix_ms_now();
  std::uint64_t deadline = kWindowMs;
  if (now) {
    deadline = *now > std::numeric_limits<std::uint64_t>::max() - kWindowMs
                   ? std::numeric_limits<std::uint64_t>::max()
                   : *now + kWindowMs;
  }
  mode.expires_ms.store(deadline);
  mode.active.store(true);
}

bool interactive_mode_active(InteractiveMode& mode) { return window_live(mode); }

bool background_work_should_yield(InteractiveMode& mode) {
  if (window_live(mode)) return true;
  return read_in_flight(mode);
}

void yield_for_interactive(InteractiveMode& mode) {
  if (read_in_flight(mode)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  } else if (window_live(mode)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

std::uint64_t scan_batch_limit(InteractiveMode& mode, std::uint64_t n) {
  if (window_live(mode) || read_in_flight(mode)) return std::min(n, kYieldBatchLimit);
  return n;
}

}  // namespace corvane::local::interactive
