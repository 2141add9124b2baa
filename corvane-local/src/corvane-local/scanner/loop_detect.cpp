#include "corvane-local/scanner/loop_detect.hpp"

#include <limits>
#include <string>

#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::loop_detect {

bool ScanPendingWatchdog::observe(std::uint64_t pending) {
  if (latched_) return false;
  if (pending < best_pending_) {
    best_pending_ = pending;
    stagnant_polls_ = 0;
    return false;
  }
  if (pending == 0) {
    stagnant_polls_ = 0;
    return false;
  }
  if (stagnant_polls_ < std::numeric_limits<std::uint32_t>::max()) ++stagnant_polls_;
  if (stagnant_polls_ < STAGNANT_POLL_LIMIT) return false;
  latched_ = true;
  const std::string detail = "pending_jobs=" + std::to_string(pending) +
                             " best_pending=" + std::to_string(best_pending_) +
                             " stagnant_polls=" + std::to_string(STAGNANT_POLL_LIMIT);
  io::record_scan_loop_detected(session_, pending, detail);
  return true;
}

}  // namespace corvane::local::scanner::loop_detect
