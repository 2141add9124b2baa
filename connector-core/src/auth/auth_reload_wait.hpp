#pragma once
// After the page seeded a new sign-in: waiting until the background service has re-read
// "auth.json", asking it with the socket command "auth_reload" up to 15 times with growing
// pauses. Blocking (about 32 seconds of pauses when the service never accepts): call it on a
// thread that may wait.

#include <array>
#include <chrono>
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::auth {

inline constexpr std::chrono::seconds kAuthReloadReplyLimit{5};
// Entry n is the pause before attempt n + 1; the first is never used.
inline constexpr std::array<std::chrono::milliseconds, 15> kAuthReloadRetryDelays = {
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1600),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(3200), std::chrono::milliseconds(3200),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(3200), std::chrono::milliseconds(3200),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(3200), std::chrono::milliseconds(3200)};

// Compiled defaults; CORVANE_AUTH_RELOAD_MAX_PAUSE_MS (a whole number of milliseconds, 1 to
// 60000) caps every pause.
struct AuthReloadTimings {
  std::array<std::chrono::milliseconds, 15> retry_delays = kAuthReloadRetryDelays;
};

// The one place the override is read.
AuthReloadTimings auth_reload_timings_from_env();

using PauseFunction = std::function<void(std::chrono::milliseconds)>;

// The service's accepting reply ({"ok": true, ...}), or "daemon auth_reload did not accept
// after 15 attempts: {}" with the last error.
Result<nlohmann::json> wait_for_daemon_auth_reload(const ipc::ServiceClient& client, const PauseFunction& pause = {},
                                                   const AuthReloadTimings& timings = {});

}  // namespace corvane::auth
