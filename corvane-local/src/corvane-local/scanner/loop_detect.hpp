#pragma once
// Notices a tag-reading drain whose pending-job count stops falling.

#include <cstdint>

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::loop_detect {

inline constexpr std::uint32_t STAGNANT_POLL_LIMIT = 8;

class ScanPendingWatchdog {
 public:
  // A stuck drain is recorded in `session`, which outlives the watchdog.
  ScanPendingWatchdog(ScanSession& session, std::uint64_t start_pending)
      : session_(session), best_pending_(start_pending) {}

  // True exactly once: on the observation that finds the drain stuck.
  bool observe(std::uint64_t pending);

 private:
  ScanSession& session_;
  std::uint64_t best_pending_;
  std::uint32_t stagnant_polls_ = 0;
  bool latched_ = false;
};

}  // namespace corvane::local::scanner::loop_detect
