#include "auth/auth_refresh_heartbeat.hpp"

#include <string>

#include "auth/sign_in_process.hpp"
#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth::auth_refresh_owner {
namespace {

constexpr std::size_t kHeartbeatReadLimit = 4096;

}  // namespace

std::filesystem::path service_refresh_heartbeat_path() { return app_support_dir() / "auth.service_refresh_heartbeat"; }

std::optional<std::uint64_t> parse_heartbeat_seconds(std::string_view text) {
  std::string_view digits = ascii::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool heartbeat_text_is_fresh(std::string_view text, std::uint64_t now_unix) {
  const auto stored = parse_heartbeat_seconds(text);
  return stored && now_unix >= *stored && now_unix - *stored < kHeartbeatFreshSeconds;
}

std::uint64_t unix_seconds_now(const time::Clock& clock) {
  const std::int64_t now = time::unix_seconds(clock.now_system());
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

bool heartbeat_file_is_fresh(const time::Clock& clock) {
  const auto text = fs::read_file(service_refresh_heartbeat_path(), kHeartbeatReadLimit);
  return text && heartbeat_text_is_fresh(*text, unix_seconds_now(clock));
}

void touch_service_refresh_heartbeat(HeartbeatThrottle& throttle, const time::Clock& clock) {
  if (!is_service_process()) return;
  const std::uint64_t now = unix_seconds_now(clock);
  const std::filesystem::path path = service_refresh_heartbeat_path();
  // Held through the write: a caller that finds this second's heartbeat taken returns only
  // once the file holds it, not while another thread is still writing it.
  std::lock_guard lock(throttle.mutex);
  if (throttle.seconds == now && throttle.path == path) return;
  throttle.path = path;
  throttle.seconds = now;
  if (auto written = fs::write_file_atomic(path, std::to_string(now), fs::FileMode::Private); !written) {
    CORVANE_LOG_WARN("corvane_connector_core::auth::auth_refresh_owner", "[Auth:lifecycle] refresh heartbeat write failed: {}",
                     written.error().message);
  }
}

}  // namespace corvane::auth::auth_refresh_owner
