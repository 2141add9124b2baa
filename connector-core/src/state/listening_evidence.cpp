#include "state/listening_evidence.hpp"

#include <chrono>
#include <limits>

namespace corvane::listening_evidence {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t running_span(std::optional<std::uint64_t> playing_since_ms, std::uint64_t now) {
  if (!playing_since_ms || now < *playing_since_ms) return 0;
  return now - *playing_since_ms;
}

}  // namespace

std::uint64_t system_now_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

void ListeningEvidence::close_span(RendererEvidence& record) const {
  if (!record.playing_since_ms) return;
  record.audible_ms = saturating_add(record.audible_ms, running_span(record.playing_since_ms, now_ms_()));
  record.playing_since_ms.reset();
}

ListeningEvidence::RendererEvidence& ListeningEvidence::record_of(std::string_view renderer_id) {
  auto found = evidence_.find(renderer_id);
  if (found == evidence_.end()) found = evidence_.emplace(std::string(renderer_id), RendererEvidence{}).first;
  return found->second;
}

void ListeningEvidence::begin_listening_session(std::string_view renderer_id) {
  set_active_renderer(renderer_id);
  std::lock_guard lock(mutex_);
  auto& record = record_of(renderer_id);
  close_span(record);
  record.session_open = true;
}

void ListeningEvidence::close_session(std::string_view renderer_id) {
  {
    std::lock_guard lock(mutex_);
    auto& record = record_of(renderer_id);
    close_span(record);
    record.session_open = false;
  }
  std::lock_guard lock(active_mutex_);
  if (active_ == renderer_id) active_.reset();
}

void ListeningEvidence::on_transport_state(std::string_view renderer_id, std::string_view state) {
  std::lock_guard lock(mutex_);
  auto& record = record_of(renderer_id);
  if (!record.session_open) return;
  if (state == "PLAYING" || state == "TRANSITIONING") {
    if (!record.playing_since_ms) record.playing_since_ms = now_ms_();
  } else if (state == "PAUSED" || state == "STOPPED" || state == "PAUSED_PLAYBACK" || state == "NO_MEDIA_PRESENT") {
    close_span(record);
  }
}

void ListeningEvidence::on_user_transport_stop(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  auto& record = record_of(renderer_id);
  if (!record.session_open) return;
  close_span(record);
  record.consecutive_completions = 0;
}

void ListeningEvidence::on_natural_track_completed(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  auto& record = record_of(renderer_id);
  if (!record.session_open) return;
  if (record.consecutive_completions < std::numeric_limits<std::uint32_t>::max()) ++record.consecutive_completions;
}

bool ListeningEvidence::has_open_session(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  const auto found = evidence_.find(renderer_id);
  return found != evidence_.end() && found->second.session_open;
}

bool ListeningEvidence::is_transport_audibly_playing(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  const auto found = evidence_.find(renderer_id);
  return found != evidence_.end() && found->second.playing_since_ms.has_value();
}

Snapshot ListeningEvidence::snapshot(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  const auto& record = record_of(renderer_id);
  return {saturating_add(record.audible_ms, running_span(record.playing_since_ms, now_ms_())),
          record.consecutive_completions};
}

void ListeningEvidence::set_active_renderer(std::string_view renderer_id) {
  std::lock_guard lock(active_mutex_);
  active_ = std::string(renderer_id);
}

std::optional<std::string> ListeningEvidence::active_renderer_id() {
  std::lock_guard lock(active_mutex_);
  return active_;
}

}  // namespace corvane::listening_evidence
