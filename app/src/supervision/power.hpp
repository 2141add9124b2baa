#pragma once
// The power assertion: while music plays (the web view's playback, a native transport monitor,
// the exclusive engine, a waiting radio session) the system is kept from idling into sleep.
// The app holds one (app_power.hpp) over the platform inhibitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/time.hpp"
#include "logging/logging.hpp"

namespace corvane::power {

inline constexpr std::string_view kPowerTarget = "corvane_connector::power";

// The platform's inhibitor. Called under the holder's lock, one call at a time.
class AssertionPlatform {
 public:
  virtual ~AssertionPlatform() = default;
  // Takes the inhibitor; an error when the system refused it or has none.
  virtual Status acquire() = 0;
  // Ends a held inhibitor.
  virtual void release() = 0;
};

// Runs a platform change where it must run (the main thread); an error when it cannot be queued.
using PlatformPoster = std::function<Status(std::function<void()> change)>;
using LogWriter = std::function<void(logging::Level level, std::string_view line)>;

struct PowerTimings {
  std::chrono::milliseconds web_playback_lifetime{5000};
  std::chrono::milliseconds evaluator_period{1000};
  // A refused or missing inhibitor is asked again no sooner than this.
  std::chrono::milliseconds inhibit_retry{30000};
};

struct AssertionDependencies {
  const time::Clock* clock = nullptr;
  AssertionPlatform* platform = nullptr;
  std::function<bool()> exclusive_is_playing;
  PowerTimings timings;
  LogWriter write_log;  // the text log when empty
};

class PowerAssertion {
 public:
  explicit PowerAssertion(AssertionDependencies dependencies);

  // The web view's playback reports.
  void hold_web_playback();
  void release_web_playback();
  void set_native_network_monitors(std::uint32_t count);
  // True when the value changed.
  bool set_radio_session_waiting(bool waiting);
  bool radio_session_waiting() const { return radio_session_waiting_.load(); }

  // Where platform changes run from now on; until one is set they run on the calling thread.
  void route_platform_changes(PlatformPoster poster);

  // One evaluation: posts the platform change when the wanted state differs from the held one.
  void sync_assertion();
  // Takes or ends the inhibitor on the calling thread.
  void apply_assertion_on_platform(bool wanted);
  // Clears every input and ends the inhibitor on the calling thread.
  void release_on_app_exit();

  bool assertion_held() const { return assertion_held_.load(); }

 private:
  bool web_playback_counts();
  std::int64_t now_unix_ms() const;
  void write(logging::Level level, std::string_view line) const;
  void acquire_locked();
  void release_locked();

  AssertionDependencies dependencies_;
  std::atomic<bool> web_playback_{false};
  std::atomic<std::uint64_t> web_playback_expires_ms_{0};
  std::atomic<std::uint32_t> native_network_monitors_{0};
  std::atomic<bool> radio_session_waiting_{false};
  std::atomic<bool> assertion_held_{false};

  std::mutex poster_mutex_;
  PlatformPoster poster_;  // guarded by poster_mutex_

  std::mutex platform_mutex_;  // one platform change at a time; guards the fields below
  bool held_ = false;
  bool refusal_warned_ = false;
  std::optional<time::SteadyTime> last_refusal_;
};

// The timings: compiled defaults, each overridable by its environment variable in
// milliseconds (CORVANE_POWER_WEB_PLAYBACK_MS, CORVANE_POWER_EVALUATOR_PERIOD_MS,
// CORVANE_POWER_INHIBIT_RETRY_MS).
PowerTimings power_timings();

}  // namespace corvane::power
