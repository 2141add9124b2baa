#pragma once
// How long the tunnel health loop waits before it starts the client again.

#include <chrono>

namespace corvane::tunnel {

inline constexpr std::chrono::seconds kFirstTunnelPause{5};
inline constexpr std::chrono::seconds kLongestTunnelPause{60};
// After the tunnel service signalled rate limiting, asking again sooner only extends the ban.
inline constexpr std::chrono::seconds kRateLimitedTunnelPause{900};

struct TunnelPauseStep {
  std::chrono::seconds wait;         // before the next start
  std::chrono::seconds pause_after;  // the loop's pause from then on
  bool operator==(const TunnelPauseStep&) const = default;
};

// The client could not be started or gave no output pipe.
TunnelPauseStep pause_after_start_failure(std::chrono::seconds pause);

struct TunnelRunSummary {
  bool rate_limited = false;  // a rate-limit line was seen during the run
  bool url_acquired = false;  // a URL was acquired (the pause was set back to the first one)
};

// The client's output ended.
TunnelPauseStep pause_after_run(std::chrono::seconds pause, TunnelRunSummary run);

}  // namespace corvane::tunnel
