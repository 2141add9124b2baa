#include "corvane-local/scanner/session.hpp"

#include <utility>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/scanner/art_harvest.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"

namespace corvane::local::scanner {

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

bool request_scan_cancel(ScanSession& session) { return session.cancel_requested.exchange(true); }

bool scan_cancel_requested(const ScanSession& session) { return session.cancel_requested.load(); }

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
  detail.entries_seen = session.walk_entries_seen.load();
  detail.iso_skipped = session.walk_iso_skipped.load();
  detail.audio_files = session.walk_audio_files.load();
  detail.current_path = walk_current_path(session);
  detail.phase = walk_phase(session);
  return detail;
}

void clear_scan_cancel(ScanSession& session) {
  session.cancel_requested.exchange(false);
  session.walk_entries_seen.store(0);
  session.walk_iso_skipped.store(0);
  session.walk_audio_files.store(0);
  set_walk_current_path(session, "");
  set_walk_phase(session, "idle");
  unset_started_at(session);
  art_harvest::clear_scan_art_harvest_cache(session);
  warn_session::reset_scan_tag_warn_session(session.tag_warnings);
  walk_art_probe::reset_walk_art_probe_session(session);
  session.relinked.store(0);
  session.hash_bytes.store(0);
  session.hash_files.store(0);
}

std::shared_ptr<warn_session::WarnSession> shared_tag_warnings(std::shared_ptr<ScanSession> session) {
  warn_session::WarnSession* warnings = &session->tag_warnings;
  return std::shared_ptr<warn_session::WarnSession>(std::move(session), warnings);
}

std::shared_ptr<const std::atomic<bool>> shared_cancel_flag(std::shared_ptr<ScanSession> session) {
  const std::atomic<bool>* flag = &session->cancel_requested;
  return std::shared_ptr<const std::atomic<bool>>(std::move(session), flag);
}

void reset_walk_progress_display(ScanSession& session) {
  set_walk_current_path(session, "");
  set_walk_phase(session, "idle");
  unset_started_at(session);
}

std::string now() { return catalogue_now_text(); }

}  // namespace corvane::local::scanner
