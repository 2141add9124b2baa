#include "remote/relay_supervised_loop.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "logging/logging.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::string_view kLoopTarget = "corvane_connector_core::zelto_bridge";
constexpr std::string_view kUnauthorizedUpgrade = "websocket HTTP 401 ";
constexpr std::chrono::minutes kDeferredLineInterval{1};

std::uint32_t plus_one_saturating(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

// False when a stop came while waiting. Signed out, the check repeats every second for as
// long as the user stays signed out: the first deferral is logged, then one line a minute
// with the number of checks since the line before.
bool wait_for_auth_ready(const RelayLoopNeeds& needs, watch::Receiver<std::uint64_t>& wake, const std::stop_token& stop) {
  std::optional<time::SteadyTime> last_line;
  std::uint64_t deferred_since_line = 0;
  for (;;) {
    const Status ready = needs.auth_store_ready();
    if (stop.stop_requested()) return false;
    if (ready) break;
    const time::SteadyTime now = needs.clock->now_steady();
    if (!last_line) {
      CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] connect deferred \u2014 {}", ready.error().message);
      last_line = now;
    } else {
      ++deferred_since_line;
      if (now - *last_line >= kDeferredLineInterval) {
        CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] connect deferred \u2014 {} ({} checks deferred since the last line)",
                         ready.error().message, deferred_since_line);
        last_line = now;
        deferred_since_line = 0;
      }
    }
    if (needs.wait(wake, std::chrono::seconds(1)) == WakeWaitOutcome::woken && !stop.stop_requested()) {
      CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] auth lifecycle signal while waiting for credentials");
    }
  }
  CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] auth store ready \u2014 connect permitted");
  return true;
}

}  // namespace

std::string_view session_end_reason_text(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::unauthorized: return "401_unauthorized";
    case SessionEndReason::auth_lifecycle_reconnect: return "auth_lifecycle_reconnect";
    case SessionEndReason::bridge_superseded: return "bridge_superseded";
    case SessionEndReason::error: break;
  }
  return "error";
}

SessionEndReason classify_session_end(std::string_view end_text) {
  if (end_text.starts_with(kUnauthorizedUpgrade)) return SessionEndReason::unauthorized;
  if (end_text.find("auth lifecycle reconnect") != std::string_view::npos) return SessionEndReason::auth_lifecycle_reconnect;
  if (end_text.find("bridge superseded") != std::string_view::npos) return SessionEndReason::bridge_superseded;
  return SessionEndReason::error;
}

std::chrono::seconds backoff_wait(std::uint32_t consecutive_failures) {
  constexpr std::array<std::chrono::seconds, 4> kSchedule{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(5), std::chrono::seconds(15)};
  const std::uint32_t step = consecutive_failures == 0 ? 0 : consecutive_failures - 1;
  return kSchedule[std::min<std::size_t>(step, kSchedule.size() - 1)];
}

void run_supervised_loop(const RelayLoopNeeds& needs, watch::Receiver<std::uint64_t>& wake, const std::stop_token& stop) {
  std::uint32_t consecutive_failures = 0;
  while (!stop.stop_requested()) {
    if (!wait_for_auth_ready(needs, wake, stop)) return;
    const std::uint64_t attempt = std::uint64_t{consecutive_failures} + 1;
    CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] connect attempt #{} machine_id={} auth=ready", attempt, needs.machine_id());
    const std::string end_text = needs.run_session(wake);
    if (stop.stop_requested()) return;

    const SessionEndReason reason = classify_session_end(end_text);
    CORVANE_LOG_WARN(kLoopTarget, "[ZELTO] connect attempt #{} outcome={} detail={}", attempt,
                     session_end_reason_text(reason), end_text);
    switch (reason) {
      case SessionEndReason::unauthorized:
        needs.clear_token_copy();
        consecutive_failures = plus_one_saturating(consecutive_failures);
        break;
      case SessionEndReason::error:
        consecutive_failures = plus_one_saturating(consecutive_failures);
        break;
      case SessionEndReason::auth_lifecycle_reconnect:
        consecutive_failures = 0;
        break;
      case SessionEndReason::bridge_superseded:
        consecutive_failures = 0;
        CORVANE_LOG_INFO(kLoopTarget,
                         "[ZELTO] bridge superseded by newer session \u2014 holding reconnect until auth lifecycle signal");
        needs.wait(wake, std::nullopt);
        if (stop.stop_requested()) return;
        CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] auth lifecycle signal after superseded \u2014 reconnect permitted");
        continue;
    }

    const std::chrono::seconds wait = backoff_wait(consecutive_failures);
    CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] next connect attempt in {}s (consecutive_failures={})", wait.count(),
                     consecutive_failures == 0 ? 1 : consecutive_failures);
    if (needs.wait(wake, wait) == WakeWaitOutcome::woken && !stop.stop_requested()) {
      CORVANE_LOG_INFO(kLoopTarget, "[ZELTO] auth lifecycle signal \u2014 retry immediately");
    }
  }
}

}  // namespace corvane::zelto_bridge
