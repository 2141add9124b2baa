#include "corvane-local/scanner/session.hpp"

#include <utility>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/scanner/art_harvest.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"

namespace corvane::local::scanner {

std::atomic<bool> SCAN_CANCEL_REQUESTED{false};
std::atomic<std::uint64_t> WALK_ENTRIES_SEEN{0};
std::atomic<std::uint64_t> WALK_ISO_SKIPPED{0};
std::atomic<std::uint64_t> WALK_AUDIO_FILES{0};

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

void unset_started_at(ScanSession& session) {
  auto guard = session.walk_started_at.lock_checked();
  if (!guard.ok()) return;
  (**guard).reset();
}

}  // namespace

bool request_scan_cancel() { return SCAN_CANCEL_REQUESTED.exchange(true); }

bool scan_cancel_requested() { return SCAN_CANCEL_REQUESTED.load(); }

void set_walk_phase(ScanSession& session, std::string_view phase) { store_text(session.walk_phase, phase); }

std::string walk_phase(ScanSession& session) { return load_text(session.walk_phase).value_or("unknown"); }

void set_walk_current_path(ScanSession& session, std::string_view path) {
  store_text(session.walk_current_path, path);
}

std::string walk_current_path(ScanSession& session) {
  return load_text(session.walk_current_path).value_or("");
}

void set_walk_started_now(ScanSession& session) {
  auto guard = session.walk_started_at.lock_checked();
  if (!guard.ok()) return;
  **guard = std::chrono::steady_clock::now();
}

std::uint64_t walk_elapsed_secs(ScanSession& session) {
  auto guard = session.walk_started_at.lock_checked();
  if (!guard.ok() || !(**guard).has_value()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - *(**guard);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

WalkProgressDetail walk_progress_detail(ScanSession& session) {
  WalkProgressDetail detail;
  detail.entries_seen = WALK_ENTRIES_SEEN.load();
  detail.iso_skipped = WALK_ISO_SKIPPED.load();
  detail.audio_files = WALK_AUDIO_FILES.load();
  detail.current_path = walk_current_path(session);
  detail.phase = walk_phase(session);
  return detail;
}

void clear_scan_cancel(ScanSession& session) {
  SCAN_CANCEL_REQUESTED.exchange(false);
  WALK_ENTRIES_SEEN.store(0);
  WALK_ISO_SKIPPED.store(0);
  WALK_AUDIO_FILES.store(0);
  set_walk_current_path(session, "");
  set_walk_phase(session, "idle");
  unset_started_at(session);
  art_harvest::clear_scan_art_harvest_cache();
  warn_session::reset_scan_tag_warn_session(session.tag_warnings);
  walk_art_probe::reset_walk_art_probe_session(session);
  content_relink::RELINKED_N.store(0);
  content_relink::HASH_BYTES.store(0);
  content_relink::HASH_FILES.store(0);
}

std::shared_ptr<warn_session::WarnSession> shared_tag_warnings(std::shared_ptr<ScanSession> session) {
  warn_session::WarnSession* warnings = &session->tag_warnings;
  return std::shared_ptr<warn_session::WarnSession>(std::move(session), warnings);
}

void reset_walk_progress_display(ScanSession& session) {
  set_walk_current_path(session, "");
  set_walk_phase(session, "idle");
  unset_started_at(session);
}

std::string now() { return catalogue_now_text(); }

}  // namespace corvane::local::scanner
