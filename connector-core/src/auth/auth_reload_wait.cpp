#include "auth/auth_reload_wait.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kReloadWaitTarget = "corvane_connector_core::auth";
constexpr const char* kMaxPauseVariable = "CORVANE_AUTH_RELOAD_MAX_PAUSE_MS";
constexpr std::chrono::milliseconds::rep kLongestMaxPause = 60'000;

}  // namespace

AuthReloadTimings auth_reload_timings_from_env() {
  AuthReloadTimings timings;
  const char* text = std::getenv(kMaxPauseVariable);
  if (text == nullptr) return timings;
  const std::string_view digits(text);
  std::chrono::milliseconds::rep cap = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cap);
  if (error != std::errc() || end != digits.data() + digits.size() || cap < 1 || cap > kLongestMaxPause) return timings;
  for (auto& delay : timings.retry_delays) delay = std::min(delay, std::chrono::milliseconds(cap));
  return timings;
}

Result<nlohmann::json> wait_for_daemon_auth_reload(const ipc::ServiceClient& client, const PauseFunction& pause,
                                                   const AuthReloadTimings& timings) {
  std::string last_error = "daemon socket not ready";
  for (std::size_t attempt = 1; attempt <= timings.retry_delays.size(); ++attempt) {
    if (attempt > 1) {
      const auto delay = timings.retry_delays[attempt - 1];
      if (pause) pause(delay);
      else std::this_thread::sleep_for(delay);
    }
    auto reply = client.query("auth_reload", kAuthReloadReplyLimit);
    if (!reply) {
      last_error = reply.error().message;
      CORVANE_LOG_WARN(kReloadWaitTarget, "[Auth:lifecycle] auth_reload IPC wait attempt={}: {}", attempt, last_error);
      continue;
    }
    const nlohmann::json& value = *reply;
    const auto ok = value.is_object() ? value.find("ok") : value.end();
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      CORVANE_LOG_INFO(kReloadWaitTarget, "[Auth:lifecycle] auth_reload IPC accepted attempt={}", attempt);
      return reply;
    }
    const auto error = value.is_object() ? value.find("error") : value.end();
    last_error = error != value.end() ? error->dump() : fmt::format("auth_reload rejected: {}", value.dump());
    CORVANE_LOG_WARN(kReloadWaitTarget, "[Auth:lifecycle] auth_reload not accepted attempt={}: {}", attempt, last_error);
  }
  return fail(fmt::format("daemon auth_reload did not accept after {} attempts: {}", timings.retry_delays.size(),
                          last_error));
}

}  // namespace corvane::auth
