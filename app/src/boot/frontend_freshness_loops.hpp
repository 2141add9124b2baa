#pragma once
// The application's front-end freshness: the app's freshness state, the periodic and
// focus-triggered manifest polls, the playback gate read from the application state, and the
// reload on the main window.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "boot/frontend_freshness.hpp"
#include "platform/shell.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::frontend_freshness {

inline constexpr const char* kPollIntervalVariable = "CORVANE_FRESHNESS_POLL_MS";
inline constexpr const char* kActionDebounceVariable = "CORVANE_FRESHNESS_DEBOUNCE_MS";

struct FreshnessTimings {
  std::chrono::milliseconds focused_poll = kFocusedPollInterval;
  std::chrono::milliseconds unfocused_poll = kUnfocusedPollInterval;
  std::chrono::milliseconds action_debounce = kActionDebounce;
};
// The compiled timings; a positive count of milliseconds in CORVANE_FRESHNESS_POLL_MS replaces
// both poll intervals, one in CORVANE_FRESHNESS_DEBOUNCE_MS the action debounce.
FreshnessTimings freshness_timings_from_environment();

// The freshness state of `app` (made with the app's first use of it), on the machine's clock.
FrontendFreshness& app_freshness(const platform::shell::AppHandle& app);

// The release channel the polls read: the backend environment the shell follows.
std::string freshness_channel();

// Starts the periodic and the focus loop on the app's runtime; returns at once. Once per process.
void spawn_freshness_loops(const platform::shell::AppHandle& app);

// One poll: asks the page for its opt-in, fetches the manifest and decides. Blocking.
void poll_once(const platform::shell::AppHandle& app, std::string_view trigger);

// The page reported its bundle hash: it is noted, then the manifest is fetched and evaluated on
// the blocking pool with the trigger "identity_report"; a failed fetch writes no line.
// Without a runtime in the app only the hash is noted.
void note_reported_bundle_hash(const platform::shell::AppHandle& app, std::string_view bundle_hash);

// "setnext_boundary", "multizone_drift", "transport_playing" or "local_exclusive_playing":
// the first reason playback holds a reload back; nothing when none applies.
std::optional<std::string> playback_blocks_reload(app_state_lock::AppStateLock* state);

}  // namespace corvane::frontend_freshness
