#include "boot/frontend_freshness.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"

namespace corvane::frontend_freshness {
namespace {

bool is_hash_middle_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::string> normalize_bundle_hash(std::string_view text) {
  std::string hash(ascii::trim(text));
  constexpr std::string_view kAssets = "assets/";
  for (auto at = hash.find(kAssets); at != std::string::npos; at = hash.find(kAssets, at)) hash.erase(at, kAssets.size());
  constexpr std::string_view kPrefix = "index-";
  constexpr std::string_view kSuffix = ".js";
  if (hash.size() <= kPrefix.size() + kSuffix.size() || !hash.starts_with(kPrefix) || !hash.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view middle = std::string_view(hash).substr(kPrefix.size(), hash.size() - kPrefix.size() - kSuffix.size());
  for (const char c : middle) {
    if (!is_hash_middle_char(c)) return std::nullopt;
  }
  return hash;
}

FrontendFreshness::FrontendFreshness(const time::Clock& clock, FreshnessSeams seams,
                                     std::chrono::milliseconds action_debounce)
    : clock_(clock), seams_(std::move(seams)), action_debounce_(action_debounce) {}

void FrontendFreshness::note_window_focus_changed(bool focused) {
  window_focused_.store(focused);
  if (!focused) return;
  std::lock_guard lock(focus_signal_lock_);
  last_focus_signal_ = clock_.now_steady();
}

bool FrontendFreshness::focus_debounce_elapsed() const {
  std::lock_guard lock(focus_signal_lock_);
  return last_focus_signal_ && clock_.now_steady() - *last_focus_signal_ >= kFocusSettle;
}

void FrontendFreshness::clear_focus_signal() {
  std::lock_guard lock(focus_signal_lock_);
  last_focus_signal_.reset();
}

void FrontendFreshness::note_loaded_bundle_hash(std::string_view reported) {
  auto normalized = normalize_bundle_hash(reported);
  if (!normalized) return;
  std::lock_guard lock(loaded_hash_lock_);
  loaded_hash_ = std::move(normalized);
}

std::optional<std::string> FrontendFreshness::loaded_bundle_hash() const {
  std::lock_guard lock(loaded_hash_lock_);
  return loaded_hash_;
}

void FrontendFreshness::reset_confirmation_state() {
  confirm_streak_.store(0);
  {
    std::lock_guard lock(confirm_target_lock_);
    confirm_target_.reset();
  }
  std::lock_guard lock(first_mismatch_lock_);
  first_mismatch_at_.reset();
}

std::uint32_t FrontendFreshness::advance_streak(const std::string& manifest_hash) {
  bool restarted = false;
  {
    std::lock_guard lock(confirm_target_lock_);
    if (confirm_target_ == manifest_hash) {
      confirm_streak_.fetch_add(1);
    } else {
      confirm_streak_.store(1);
      confirm_target_ = manifest_hash;
      restarted = true;
    }
  }
  // Set after the target's lock is released: two of these locks are never held at once.
  if (restarted) {
    std::lock_guard lock(first_mismatch_lock_);
    first_mismatch_at_ = clock_.now_steady();
  }
  return confirm_streak_.load();
}

std::optional<time::SteadyTime> FrontendFreshness::first_mismatch_at() const {
  std::lock_guard lock(first_mismatch_lock_);
  return first_mismatch_at_;
}

void FrontendFreshness::evaluate_manifest(const release_manifest::ReleaseManifest& manifest, std::string_view trigger) {
  const auto manifest_hash = normalize_bundle_hash(manifest.frontend.bundle_hash);
  const auto loaded = loaded_bundle_hash();
  nlohmann::json data{{"trigger", std::string(trigger)},
                      {"manifest_bundle_hash", manifest.frontend.bundle_hash},
                      {"manifest_version", manifest.version},
                      {"stale", false}};
  if (!loaded) return log_freshness("none", "loaded_bundle_hash_unknown", data);
  if (!manifest_hash) return log_freshness("none", "manifest_bundle_hash_invalid", data);
  if (*manifest_hash == *loaded) {
    reset_confirmation_state();
    data["converged"] = true;
    return log_freshness("none", "converged", data);
  }
  data["stale"] = true;
  if (!auto_reload_enabled()) return log_freshness("none", "auto_reload_disabled", data);
  if (session_reloads() >= kMaxSessionReloads) return log_freshness("none", "session_reload_cap", data);
  if (const std::uint32_t streak = advance_streak(*manifest_hash); streak < kConfirmThreshold) {
    data["confirm_streak"] = streak;
    return log_freshness("none", "awaiting_confirmation", data);
  }
  // A reset by an overlapping evaluation may land between the streak and this read.
  const auto first_seen = first_mismatch_at();
  if (!first_seen) return log_freshness("none", "missing_mismatch_timestamp", data);
  const auto since_first = clock_.now_steady() - *first_seen;
  if (since_first < action_debounce_) return log_freshness("deferred", "action_debounce", data);
  const bool past_hold_cap = since_first > kPlaybackHoldCap;
  if (past_hold_cap) log_freshness("deferred", "playback_defer_cap_logged", data);
  if (!past_hold_cap && seams_.playback_blocks_reload) {
    if (const auto reason = seams_.playback_blocks_reload()) {
      data["transport_gate"] = *reason;
      return log_freshness("deferred", "playback_active", data);
    }
  }
  if (seams_.start_reload) seams_.start_reload(*manifest_hash);
}

void FrontendFreshness::log_fetch_failure(const release_manifest::FetchError& error, std::string_view trigger) {
  log_freshness("none", "manifest_fetch_failed",
                {{"trigger", std::string(trigger)}, {"error_kind", release_manifest::error_text(error)}});
}

void FrontendFreshness::log_freshness(std::string_view action, std::string_view detail, const nlohmann::json& data) {
  // nlohmann::json keeps its keys in ascending byte order.
  nlohmann::json line{{"event", "frontend_freshness_check"},
                      {"timestamp", time::rfc3339_utc_millis(clock_.now_system())},
                      {"action", std::string(action)},
                      {"detail", std::string(detail)},
                      {"loaded_bundle_hash", optional_text(loaded_bundle_hash())},
                      {"auto_reload_enabled", auto_reload_enabled()},
                      {"session_reload_count", session_reloads()}};
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) line[key] = value;
  }
  if (seams_.write_line) seams_.write_line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void FrontendFreshness::note_reload_issued(const std::string& manifest_hash) {
  session_reloads_.fetch_add(1);
  reset_confirmation_state();
  log_freshness("reloaded", "frontend_stale", {{"manifest_bundle_hash", manifest_hash}});
}

void execute_safe_reload(FrontendFreshness& freshness, const ReloadSteps& steps, const std::string& manifest_hash) {
  if (steps.ui_mode() == "local") {
    freshness.log_freshness("none", "local_bundle_pin_holds", {{"manifest_bundle_hash", manifest_hash}});
    return;
  }
  if (const Status overlay = steps.inject_overlay(); !overlay) {
    // The count and the confirmation stay, so a later evaluation may try again.
    freshness.log_freshness("none", "reload_failed",
                            {{"error", overlay.error().message}, {"manifest_bundle_hash", manifest_hash}});
    return;
  }
  steps.emit_updating(nlohmann::json{{"reason", "frontend_stale"}, {"manifest_bundle_hash", manifest_hash}}.dump());
  steps.pause(kUpdatingPause);
  steps.relaunch(manifest_hash);
  freshness.note_reload_issued(manifest_hash);
}

std::string opt_in_probe_script() {
  return R"JS((function(){try{
var ipc=window.__CORVANE_IPC__;if(!ipc||typeof ipc.invoke!=='function')return;
var enabled=false;try{enabled=window.localStorage.getItem('corvane_frontend_auto_reload')==='1';}catch(e){enabled=false;}
var sent=ipc.invoke('frontend_freshness_note_auto_reload_flag',{enabled:enabled});
if(sent&&typeof sent.catch==='function')sent.catch(function(){});
}catch(e){}})();)JS";
}

std::string updating_overlay_script() {
  return R"JS((function(){try{
if(document.getElementById('corvane-shell-updating-overlay'))return;
var overlay=document.createElement('div');overlay.id='corvane-shell-updating-overlay';
overlay.setAttribute('aria-live','polite');
overlay.setAttribute('style','position:fixed; inset:0; z-index:999999; background:rgba(8,8,10,0.92); display:flex; flex-direction:column; align-items:center; justify-content:center; color:#fff; font-family:system-ui,sans-serif');
var title=document.createElement('div');title.setAttribute('style','font-size:18px; font-weight:600; margin-bottom:8px');
title.textContent='Updating Corvane\u2026';
var note=document.createElement('div');note.setAttribute('style','font-size:13px; opacity:0.85');
note.textContent='Your music keeps playing.';
overlay.appendChild(title);overlay.appendChild(note);document.body.appendChild(overlay);
}catch(e){}})();)JS";
}

}  // namespace corvane::frontend_freshness
