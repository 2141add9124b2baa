#include "transport/listening_evidence.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <mutex>

namespace corvane::listening_evidence {
namespace {

struct RendererEvidence {
  bool session_open = false;
  std::optional<std::uint64_t> playing_since_ms;
  std::uint64_t audible_ms = 0;
  std::uint32_t consecutive_completions = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, RendererEvidence, std::less<>> evidence;  // guarded by mutex
  std::mutex active_mutex;
  std::optional<std::string> active;  // guarded by active_mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::uint64_t (*clock_now)() = &system_now_ms;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t running_span(const RendererEvidence& record, std::uint64_t now) {
  if (!record.playing_since_ms || now < *record.playing_since_ms) return 0;
  return now - *record.playing_since_ms;
}

void close_span(RendererEvidence& record) {
  if (!record.playing_since_ms) return;
  record.audible_ms = saturating_add(record.audible_ms, running_span(record, clock_now()));
  record.playing_since_ms.reset();
}

RendererEvidence& record_of(Registry& reg, std::string_view renderer_id) {
  auto found = reg.evidence.find(renderer_id);
  if (found == reg.evidence.end()) found = reg.evidence.emplace(std::string(renderer_id), RendererEvidence{}).first;
  return found->second;
}

}  // namespace

std::uint64_t system_now_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

void set_clock_for_tests(std::uint64_t (*now_ms)()) { clock_now = now_ms; }

void begin_listening_session(std::string_view renderer_id) {
  auto& reg = registry();
  set_active_renderer(renderer_id);
  std::lock_guard lock(reg.mutex);
  auto& record = record_of(reg, renderer_id);
  close_span(record);
  record.session_open = true;
}

void close_session(std::string_view renderer_id) {
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    auto& record = record_of(reg, renderer_id);
    close_span(record);
    record.session_open = false;
  }
  std::lock_guard lock(reg.active_mutex);
  if (reg.active == renderer_id) reg.active.reset();
}

void on_transport_state(std::string_view renderer_id, std::string_view state) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& record = record_of(reg, renderer_id);
  if (!record.session_open) return;
  if (state == "PLAYING" || state == "TRANSITIONING") {
    if (!record.playing_since_ms) record.playing_since_ms = clock_now();
  } else if (state == "PAUSED" || state == "STOPPED" || state == "PAUSED_PLAYBACK" || state == "NO_MEDIA_PRESENT") {
    close_span(record);
  }
}

void on_user_transport_stop(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& record = record_of(reg, renderer_id);
  if (!record.session_open) return;
  close_span(record);
  record.consecutive_completions = 0;
}

void on_natural_track_completed(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& record = record_of(reg, renderer_id);
  if (!record.session_open) return;
  if (record.consecutive_completions < std::numeric_limits<std::uint32_t>::max()) ++record.consecutive_completions;
}

bool has_open_session(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto found = reg.evidence.find(renderer_id);
  return found != reg.evidence.end() && found->second.session_open;
}

bool is_transport_audibly_playing(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto found = reg.evidence.find(renderer_id);
  return found != reg.evidence.end() && found->second.playing_since_ms.has_value();
}

Snapshot snapshot(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto& record = record_of(reg, renderer_id);
  return {saturating_add(record.audible_ms, running_span(record, clock_now())), record.consecutive_completions};
}

void set_active_renderer(std::string_view renderer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.active_mutex);
  reg.active = std::string(renderer_id);
}

std::optional<std::string> active_renderer_id() {
  auto& reg = registry();
  std::lock_guard lock(reg.active_mutex);
  return reg.active;
}

}  // namespace corvane::listening_evidence
