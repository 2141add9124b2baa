#pragma once
// The track-end bookkeeping of one program: per renderer the wall-clock start of its current
// track, the user's last stop or pause, and the last announced track end. Held by the
// program's transport side; safe from any thread, with or without the state lock.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::transport_events {

class TrackEndSession {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  void mark_wall_start(std::string_view renderer_id, Instant at);
  void mark_user_stop(std::string_view renderer_id, Instant at);
  void mark_end_emitted(std::string_view renderer_id, Instant at);
  std::optional<Instant> wall_start(std::string_view renderer_id) const;
  std::optional<Instant> user_stop(std::string_view renderer_id) const;
  std::optional<Instant> end_emitted(std::string_view renderer_id) const;
  // Forgets the user's stop and the announced end; the track's wall start stays.
  void clear(std::string_view renderer_id);

 private:
  struct Marks {
    std::optional<Instant> wall_start;
    std::optional<Instant> user_stop;
    std::optional<Instant> end_emitted;
  };
  std::optional<Instant> read(std::string_view renderer_id, std::optional<Instant> Marks::* mark) const;
  void write(std::string_view renderer_id, std::optional<Instant> Marks::* mark, std::optional<Instant> at);

  mutable std::mutex mutex_;
  std::map<std::string, Marks, std::less<>> renderers_;  // guarded by mutex_
};

}  // namespace corvane::transport_events
