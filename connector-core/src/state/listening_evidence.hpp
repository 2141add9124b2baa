#pragma once
// Per renderer, what a listening session showed: how long the renderer was audibly playing
// and how many tracks in a row it finished by itself. Gathered only while the field-report
// code has a session open; also holds the renderer currently treated as active. The transport
// listener of a program holds its one record set; the program hands it to its renderer
// registry too, which moves the active renderer along when an id is remapped.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::listening_evidence {

struct Snapshot {
  std::uint64_t audible_ms = 0;
  std::uint32_t consecutive_completions = 0;
  bool operator==(const Snapshot&) const = default;
};

// Milliseconds on the monotonic clock since the first reading in the process.
std::uint64_t system_now_ms();

// Safe from any thread.
class ListeningEvidence {
 public:
  // `now_ms` is the clock the records read (milliseconds).
  explicit ListeningEvidence(std::uint64_t (*now_ms)() = &system_now_ms) : now_ms_(now_ms) {}

  void begin_listening_session(std::string_view renderer_id);
  void close_session(std::string_view renderer_id);
  // PLAYING and TRANSITIONING open an audible span; PAUSED, STOPPED, PAUSED_PLAYBACK and
  // NO_MEDIA_PRESENT close it; other texts change nothing. Ignored outside a session.
  void on_transport_state(std::string_view renderer_id, std::string_view state);
  void on_user_transport_stop(std::string_view renderer_id);
  void on_natural_track_completed(std::string_view renderer_id);
  bool has_open_session(std::string_view renderer_id);
  // Creates no record.
  bool is_transport_audibly_playing(std::string_view renderer_id);
  // Includes a running span without closing it.
  Snapshot snapshot(std::string_view renderer_id);
  void set_active_renderer(std::string_view renderer_id);
  std::optional<std::string> active_renderer_id();

 private:
  struct RendererEvidence {
    bool session_open = false;
    std::optional<std::uint64_t> playing_since_ms;
    std::uint64_t audible_ms = 0;
    std::uint32_t consecutive_completions = 0;
  };

  // The caller holds mutex_.
  RendererEvidence& record_of(std::string_view renderer_id);
  void close_span(RendererEvidence& record) const;

  std::uint64_t (*const now_ms_)();
  std::mutex mutex_;
  std::map<std::string, RendererEvidence, std::less<>> evidence_;  // guarded by mutex_
  std::mutex active_mutex_;
  std::optional<std::string> active_;  // guarded by active_mutex_
};

}  // namespace corvane::listening_evidence
