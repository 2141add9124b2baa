#pragma once
// Front-end freshness: notices that the hosted front-end in the main window is older than the
// one the release manifest announces and, when the user has opted in, reloads the main window
// once per run, at a moment that does not disturb playback. Every decision writes one compact
// JSON line (keys ascending) to the text log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "ui_bundle/release_manifest.hpp"

namespace corvane::frontend_freshness {

inline constexpr std::string_view kLogTarget = "frontend_freshness";
inline constexpr std::chrono::seconds kFocusedPollInterval{900};
inline constexpr std::chrono::seconds kUnfocusedPollInterval{3600};
inline constexpr std::chrono::seconds kFocusTick{5};
inline constexpr std::chrono::seconds kFocusSettle{30};
inline constexpr std::uint32_t kConfirmThreshold = 2;
inline constexpr std::chrono::seconds kActionDebounce{300};
inline constexpr std::chrono::seconds kPlaybackHoldCap{2700};
inline constexpr std::uint32_t kMaxSessionReloads = 1;
inline constexpr std::chrono::milliseconds kUpdatingPause{1500};
inline constexpr std::string_view kAutoReloadStorageKey = "corvane_frontend_auto_reload";
inline constexpr std::string_view kOverlayId = "corvane-shell-updating-overlay";

// The entry script's file name, "index-" + [A-Za-z0-9_-]+ + ".js", after trimming white space
// and removing every "assets/"; nothing when the text has no such form.
std::optional<std::string> normalize_bundle_hash(std::string_view text);

struct FreshnessSeams {
  // The first reason playback holds a reload back, or nothing.
  std::function<std::optional<std::string>()> playback_blocks_reload;
  // Starts the reload task for the normalised manifest hash; it writes its own line.
  std::function<void(const std::string& manifest_hash)> start_reload;
  // Writes one freshness line (the whole message).
  std::function<void(const std::string& line)> write_line;
};

// The freshness state of one process. Each item has its own lock or is an atomic; no lock is
// held across a whole decision, so overlapping evaluations each see a consistent item.
class FrontendFreshness {
 public:
  // `action_debounce`: how long a confirmed mismatch waits after it was first seen.
  FrontendFreshness(const time::Clock& clock, FreshnessSeams seams,
                    std::chrono::milliseconds action_debounce = kActionDebounce);

  void note_window_focus_changed(bool focused);
  bool window_focused() const { return window_focused_.load(); }
  // The window gained focus at least 30 s ago and no focus poll has run since.
  bool focus_debounce_elapsed() const;
  void clear_focus_signal();
  // What the focus loop asks at each tick: focused now, and focused for the settle time.
  bool focus_poll_due() const { return window_focused() && focus_debounce_elapsed(); }

  // An invalid report keeps the previous hash.
  void note_loaded_bundle_hash(std::string_view reported);
  std::optional<std::string> loaded_bundle_hash() const;
  void note_auto_reload_flag(bool enabled) { auto_reload_enabled_.store(enabled); }
  bool auto_reload_enabled() const { return auto_reload_enabled_.load(); }
  std::uint32_t session_reloads() const { return session_reloads_.load(); }
  std::uint32_t confirm_streak() const { return confirm_streak_.load(); }

  void reset_confirmation_state();
  // One decision for a fetched manifest.
  void evaluate_manifest(const release_manifest::ReleaseManifest& manifest, std::string_view trigger);
  void log_fetch_failure(const release_manifest::FetchError& error, std::string_view trigger);
  // The line's fixed keys, then every member of `data` (which wins on a clash).
  void log_freshness(std::string_view action, std::string_view detail, const nlohmann::json& data);
  // The relaunch was issued: counts the reload, clears the confirmation and writes "reloaded".
  void note_reload_issued(const std::string& manifest_hash);

 private:
  // Advances the streak for `manifest_hash` and returns it.
  std::uint32_t advance_streak(const std::string& manifest_hash);
  std::optional<time::SteadyTime> first_mismatch_at() const;

  const time::Clock& clock_;
  FreshnessSeams seams_;
  std::chrono::milliseconds action_debounce_;
  std::atomic<bool> window_focused_{true};
  std::atomic<bool> auto_reload_enabled_{false};
  std::atomic<std::uint32_t> session_reloads_{0};
  std::atomic<std::uint32_t> confirm_streak_{0};
  mutable std::mutex focus_signal_lock_;  // guards last_focus_signal_
  std::optional<time::SteadyTime> last_focus_signal_;
  mutable std::mutex loaded_hash_lock_;  // guards loaded_hash_
  std::optional<std::string> loaded_hash_;
  mutable std::mutex confirm_target_lock_;  // guards confirm_target_
  std::optional<std::string> confirm_target_;
  mutable std::mutex first_mismatch_lock_;  // guards first_mismatch_at_
  std::optional<time::SteadyTime> first_mismatch_at_;
};

// The steps of one reload, each reaching the shell.
struct ReloadSteps {
  std::function<std::string()> ui_mode;
  // Finds the main window and puts the updating overlay on its page: the error "main window
  // missing", or "overlay inject: " and the evaluation's error.
  std::function<Status()> inject_overlay;
  // Emits "shell:updating" with the payload; errors are the emitter's to ignore.
  std::function<void(const std::string& payload_json)> emit_updating;
  std::function<void(std::chrono::milliseconds)> pause;
  // Records the pending reload cause and relaunches the main window on a cache-busted shell URL.
  std::function<void(const std::string& manifest_hash)> relaunch;
};

// The reload: in local mode the on-disk bundle's pin holds and nothing reloads; otherwise
// overlay, "shell:updating", a pause, the relaunch, then the reload counts.
void execute_safe_reload(FrontendFreshness& freshness, const ReloadSteps& steps, const std::string& manifest_hash);

// The page script that reads the opt-in from localStorage and reports it through
// `frontend_freshness_note_auto_reload_flag`.
std::string opt_in_probe_script();
// The page script that covers the page with the "Updating Corvane…" overlay, once.
std::string updating_overlay_script();

}  // namespace corvane::frontend_freshness
