#pragma once
// The relay bridge's supervised loop: wait for a usable sign-in, run one relay session at a
// time, classify how it ended and reconnect on a fixed back-off schedule that a wake signal
// cuts short. Everything it stands on comes in through RelayLoopNeeds, so its schedule can be
// driven on a virtual clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "common/watch.hpp"
#include "remote/relay_wake_wait.hpp"

namespace corvane::zelto_bridge {

enum class SessionEndReason {
  unauthorized,            // "401_unauthorized": the relay refused the upgrade with status 401
  auth_lifecycle_reconnect,  // "auth_lifecycle_reconnect"
  bridge_superseded,       // "bridge_superseded"
  error,                   // "error"
};

std::string_view session_end_reason_text(SessionEndReason reason);

// Only the status of a refused upgrade marks a token as refused: a close code or a body that
// merely contains "401" says nothing about the token and must not cost the token copy.
SessionEndReason classify_session_end(std::string_view end_text);

// 1, 2, 5 s after 0 or 1, 2, 3 consecutive failures, then 15 s.
std::chrono::seconds backoff_wait(std::uint32_t consecutive_failures);

struct RelayLoopNeeds {
  std::function<Status()> auth_store_ready;
  std::function<std::string(watch::Receiver<std::uint64_t>& wake)> run_session;
  std::function<void()> clear_token_copy;
  std::function<std::string()> machine_id;
  // Waits on the wake receiver at most `limit` (none: until a wake); the loop's only clock.
  std::function<WakeWaitOutcome(watch::Receiver<std::uint64_t>& wake, std::optional<std::chrono::milliseconds> limit)>
      wait;
  // Reads the time only to space out the signed-out deferral lines.
  const time::Clock* clock = nullptr;
};

// Runs until `stop` is requested; a stop is only seen between steps, so whoever requests it
// also wakes `wake` to end a running session or wait.
void run_supervised_loop(const RelayLoopNeeds& needs, watch::Receiver<std::uint64_t>& wake, const std::stop_token& stop);

}  // namespace corvane::zelto_bridge
