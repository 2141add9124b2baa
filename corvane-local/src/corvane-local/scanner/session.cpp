#include "corvane-local/scanner/session.hpp"

#include "corvane-local/clock_text.hpp"
#include "corvane-local/scanner/art_harvest.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::scanner {

std::atomic<bool> SCAN_CANCEL_REQUESTED{false};
std::atomic<std::uint64_t> WALK_ENTRIES_SEEN{0};
std::atomic<std::uint64_t> WALK_ISO_SKIPPED{0};
std::atomic<std::uint64_t> WALK_AUDIO_FILES{0};

PoisonMutex<std::string>& walk_phase_slot() {
  static PoisonMutex<std::string> slot{std::string("idle")};
  return slot;
}

PoisonMutex<std::string>& walk_current_path_slot() {
  static PoisonMutex<std::string> slot{std::string()};
  return slot;
}

PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>& walk_started_at_slot() {
  static PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> slot{std::nullopt};
  return slot;
}

namespace {

void store_text(PoisonMutex<std::string>& slot, std::string_view value) {
  auto guard = slot.lock_checked();
  if (!guard.ok()) return;
  **guard = std::string(value);
}

std::optional<std::string> load_text(PoisonMutex<std::string>& slot) {
  auto guard = slot.lock_checked();
  if (!guard.ok()) return std::nullopt;
  return std::string(**guard);
}

void unset_started_at() {
  auto guard = walk_started_at_slot().lock_checked();
  if (!guard.ok()) return;
  (**guard).reset();
}

}  // namespace

bool request_scan_cancel() { return SCAN_CANCEL_REQUESTED.exchange(true); }

bool scan_cancel_requested() { return SCAN_CANCEL_REQUESTED.load(); }

void set_walk_phase(std::string_view phase) { store_text(walk_phase_slot(), phase); }

std::string walk_phase() { return load_text(walk_phase_slot()).value_or("unknown"); }

void set_walk_current_path(std::string_view path) { store_text(walk_current_path_slot(), path); }

std::string walk_current_path() { return load_text(walk_current_path_slot()).value_or(""); }

void set_walk_started_now() {
  auto guard = walk_started_at_slot().lock_checked();
  if (!guard.ok()) return;
  **guard = std::chrono::steady_clock::now();
}

std::uint64_t walk_elapsed_secs() {
  auto guard = walk_started_at_slot().lock_checked();
  if (!guard.ok() || !(**guard).has_value()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - *(**guard);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

WalkProgressDetail walk_progress_detail() {
  WalkProgressDetail detail;
  detail.entries_seen = WALK_ENTRIES_SEEN.load();
  detail.iso_skipped = WALK_ISO_SKIPPED.load();
  detail.audio_files = WALK_AUDIO_FILES.load();
  detail.current_path = walk_current_path();
  detail.phase = walk_phase();
  return detail;
}

void clear_scan_cancel() {
  SCAN_CANCEL_REQUESTED.exchange(false);
  WALK_ENTRIES_SEEN.store(0);
  WALK_ISO_SKIPPED.store(0);
  WALK_AUDIO_FILES.store(0);
  set_walk_current_path("");
  set_walk_phase("idle");
  unset_started_at();
  art_harvest::clear_scan_art_harvest_cache();
  warn_session::reset_scan_tag_warn_session();
  walk_art_probe::reset_walk_art_probe_session();
  content_relink::RELINKED_N.store(0);
  content_relink::HASH_BYTES.store(0);
  content_relink::HASH_FILES.store(0);
}

void reset_walk_progress_display() {
  set_walk_current_path("");
  set_walk_phase("idle");
  unset_started_at();
}

std::string now() { return catalogue_now_text(); }

}  // namespace corvane::local::scanner
