#include "corvane-local/interactive.hpp"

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

std::atomic<std::uint64_t> CATALOG_READS_IN_FLIGHT{0};

bool read_in_flight() { return CATALOG_READS_IN_FLIGHT.load() > 0; }

bool window_live() {
  if (!INTERACTIVE.load()) return false;
  const std::uint64_t deadline = INTERACTIVE_EXPIRES_MS.load();
  const auto now = unix_ms_now();
  const bool live = deadline != 0 && (!now || *now <= deadline);
  if (!live) INTERACTIVE.store(false);
  return live;
}

}  // namespace

std::atomic<bool> INTERACTIVE{false};
std::atomic<std::uint64_t> INTERACTIVE_EXPIRES_MS{0};

void begin_catalog_read() { CATALOG_READS_IN_FLIGHT.fetch_add(1); }

void end_catalog_read() { CATALOG_READS_IN_FLIGHT.fetch_sub(1); }

bool catalog_reads_in_flight() { return read_in_flight(); }

void set_interactive_mode(bool on) {
  if (!on) {
    INTERACTIVE.store(false);
    INTERACTIVE_EXPIRES_MS.store(0);
    return;
  }
  const auto now = unix_ms_now();
  std::uint64_t deadline = kWindowMs;
  if (now) {
    deadline = *now > std::numeric_limits<std::uint64_t>::max() - kWindowMs
                   ? std::numeric_limits<std::uint64_t>::max()
                   : *now + kWindowMs;
  }
  INTERACTIVE_EXPIRES_MS.store(deadline);
  INTERACTIVE.store(true);
}

bool interactive_mode_active() { return window_live(); }

bool background_work_should_yield() {
  if (window_live()) return true;
  return read_in_flight();
}

void yield_for_interactive() {
  if (read_in_flight()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  } else if (window_live()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

std::uint64_t scan_batch_limit(std::uint64_t n) {
  if (window_live() || read_in_flight()) return std::min(n, kYieldBatchLimit);
  return n;
}

}  // namespace corvane::local::interactive
