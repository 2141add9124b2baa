#include "power.hpp"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace corvane::power {

PowerAssertion::PowerAssertion(AssertionDependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::int64_t PowerAssertion::now_unix_ms() const {
  return time::unix_millis(dependencies_.clock->now_system());
}

void PowerAssertion::write(logging::Level level, std::string_view line) const {
  if (dependencies_.write_log) return dependencies_.write_log(level, line);
  CORVANE_LOG(level, kPowerTarget, "{}", line);
}

void PowerAssertion::hold_web_playback() {
  const std::int64_t now = now_unix_ms();
  const auto lifetime = static_cast<std::uint64_t>(dependencies_.timings.web_playback_lifetime.count());
  // Before the epoch the lifetime alone is the expiry, which then keeps counting (step 1).
  std::uint64_t expires = lifetime;
  if (now >= 0) {
    const auto since_epoch = static_cast<std::uint64_t>(now);
    expires = since_epoch > std::numeric_limits<std::uint64_t>::max() - lifetime
                  ? std::numeric_limits<std::uint64_t>::max()
                  : since_epoch + lifetime;
  }
  web_playback_expires_ms_.store(expires);
  web_playback_.store(true);
}

void PowerAssertion::release_web_playback() {
  web_playback_.store(false);
  web_playback_expires_ms_.store(0);
}

void PowerAssertion::set_native_network_monitors(std::uint32_t count) { native_network_monitors_.store(count); }

bool PowerAssertion::set_radio_session_waiting(bool waiting) {
  return radio_session_waiting_.exchange(waiting) != waiting;
}

void PowerAssertion::route_platform_changes(PlatformPoster poster) {
  std::lock_guard lock(poster_mutex_);
  poster_ = std::move(poster);
}

// The web view's playback counts until its expiry; an expired or expiry-less flag is cleared.
bool PowerAssertion::web_playback_counts() {
  if (!web_playback_.load()) return false;
  const std::uint64_t expires = web_playback_expires_ms_.load();
  const std::int64_t now = now_unix_ms();
  if (expires != 0 && (now < 0 || static_cast<std::uint64_t>(now) <= expires)) return true;
  web_playback_.store(false);
  return false;
}

void PowerAssertion::sync_assertion() {
  const bool wanted = web_playback_counts() || native_network_monitors_.load() != 0 ||
                      dependencies_.exclusive_is_playing() || radio_session_waiting_.load();
  if (wanted == assertion_held_.load()) return;
  PlatformPoster poster;
  {
    std::lock_guard lock(poster_mutex_);
    poster = poster_;
  }
  if (!poster) return apply_assertion_on_platform(wanted);
  // A change that cannot be queued is tried again by the next evaluation.
  (void)poster([this, wanted] { apply_assertion_on_platform(wanted); });
}

void PowerAssertion::apply_assertion_on_platform(bool wanted) {
  std::lock_guard lock(platform_mutex_);
  if (wanted) {
    acquire_locked();
  } else {
    release_locked();
  }
}

void PowerAssertion::acquire_locked() {
  if (held_) return;
  const time::SteadyTime now = dependencies_.clock->now_steady();
  if (last_refusal_ && now - *last_refusal_ < dependencies_.timings.inhibit_retry) return;
  if (Status taken = dependencies_.platform->acquire(); !taken) {
    last_refusal_ = now;
    if (!std::exchange(refusal_warned_, true)) {
      write(logging::Level::Warn,
            fmt::format("[PowerManager] idle inhibitor unavailable, playback may not keep the system awake: {}",
                        taken.error().message));
    }
    return;
  }
  last_refusal_.reset();
  held_ = true;
  const bool web = web_playback_counts();
  write(logging::Level::Info, fmt::format("[PowerManager] assertion ON \u2014 web={} native_monitors={} exclusive={}",
                                          web, native_network_monitors_.load(), dependencies_.exclusive_is_playing()));
  write(logging::Level::Info,
        "[PowerManager] logind idle inhibitor held (idle sleep blocked, display sleep and suspend allowed)");
  assertion_held_.store(true);
}

void PowerAssertion::release_locked() {
  if (!held_) return;
  dependencies_.platform->release();
  held_ = false;
  write(logging::Level::Info, "[PowerManager] assertion OFF");
  assertion_held_.store(false);
}

void PowerAssertion::release_on_app_exit() {
  release_web_playback();
  native_network_monitors_.store(0);
  radio_session_waiting_.store(false);
  apply_assertion_on_platform(false);
}

}  // namespace corvane::power
