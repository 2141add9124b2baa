#include "remote/tunnel_pause_schedule.hpp"

#include <algorithm>

namespace corvane::tunnel {

TunnelPauseStep pause_after_start_failure(std::chrono::seconds pause) {
  return {pause, std::min(pause * 2, kLongestTunnelPause)};
}

TunnelPauseStep pause_after_run(std::chrono::seconds pause, TunnelRunSummary run) {
  if (run.rate_limited) return {kRateLimitedTunnelPause, kRateLimitedTunnelPause};
  if (run.url_acquired) return {pause, pause};
  const auto doubled = std::min(pause * 2, kLongestTunnelPause);
  return {doubled, doubled};
}

}  // namespace corvane::tunnel
