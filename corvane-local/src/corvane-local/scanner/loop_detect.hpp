#pragma once
// Notices a tag-reading drain whose pending-job count stops falling.

#include <cstdint>

namespace corvane::local::scanner::loop_detect {

inline constexpr std::uint32_t STAGNANT_POLL_LIMIT = 8;

class ScanPendingWatchdog {
 public:
  explicit ScanPendingWatchdog(std::uint64_t start_pending) : best_pending_(start_pending) {}

  // True exactly once: on the observation that finds the drain stuck.
  bool observe(std::uint64_t pending);

 private:
  std::uint64_t best_pending_;
  std::uint32_t stagnant_polls_ = 0;
  bool latched_ = false;
};

}  // namespace corvane::local::scanner::loop_detect
