#pragma once
// The track clock of the fake's AVTransport, as a real renderer keeps it: the position runs in
// real time while playing and holds while paused; it never runs ahead of what the fetch
// delivered (an underrun holds it too); the track's duration comes from the stream (FLAC
// STREAMINFO, WAV header) or else from the DIDL `duration`. The stream fetch reads it to pace
// itself a few seconds ahead of the position. Thread-safe: its own lock, never held while
// calling out.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::fake_renderer {

// What the head of a stream says about it.
struct StreamFacts {
  std::uint64_t duration_ms = 0;
  // Bytes before the audio data, and the audio's bytes per second (WAV); a FLAC stream is
  // treated as evenly spread over the whole file.
  std::uint64_t data_offset = 0;
  std::uint64_t byte_rate = 0;
  std::uint32_t block_align = 1;
};

// Nothing when the head is not (yet) enough to tell.
std::optional<StreamFacts> read_stream_facts(std::string_view head);
// The `duration` attribute of DIDL-Lite ("H:MM:SS" with optional fraction), in ms.
std::optional<std::uint64_t> didl_duration_ms(std::string_view didl);

class TransportClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kReadAhead{4000};

  // A new track: position 0, stopped, nothing known about it yet.
  void load(std::optional<std::uint64_t> didl_duration_ms);
  void play();
  // Plays from `at` on (a start latency: the position holds until then).
  void play_at(Clock::time_point at);
  bool playing() const;
  void pause();
  void stop();
  void seek(std::uint64_t position_ms);
  // Fault injection: the position stops moving (until unfrozen), or leaps once.
  void freeze(bool frozen);
  void jump(std::uint64_t by_ms);

  // From the fetch: the stream's head, its whole size, and how far it has got (absolute).
  void note_stream(const StreamFacts& facts, std::uint64_t total_bytes);
  void note_total_bytes(std::uint64_t total_bytes);
  void note_fetched(std::uint64_t absolute_position);

  std::uint64_t position_ms();
  std::optional<std::uint64_t> duration_ms() const;
  bool ended();
  // When the position reaches the duration if nothing holds it (playing, not frozen, the
  // duration known); nothing otherwise.
  std::optional<Clock::time_point> end_instant();
  // What is left of the track; nothing while its duration is unknown.
  std::optional<std::uint64_t> remaining_ms();
  bool frozen() const;
  // Where the stream must be fetched from to play from `position_ms`.
  std::uint64_t byte_offset_for(std::uint64_t position_ms) const;
  // How far the fetch may run ahead now; nothing when it need not be held back.
  std::optional<std::uint64_t> fetch_allowed_until();

 private:
  std::uint64_t position_locked(Clock::time_point now);
  std::optional<std::uint64_t> duration_ms_unlocked() const;
  double bytes_per_ms_locked() const;

  mutable std::mutex mutex_;  // guards everything below
  bool playing_ = false;
  bool frozen_ = false;
  std::uint64_t before_ms_ = 0;
  Clock::time_point started_{};
  std::optional<std::uint64_t> didl_duration_ms_;
  std::optional<StreamFacts> facts_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t fetched_ = 0;
};

}  // namespace corvane::fake_renderer
