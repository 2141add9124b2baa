#pragma once
// One play per renderer at a time, by generation: a request for another URI cancels the
// running play (whose remaining requests and bookkeeping then do nothing) and runs once it
// has stopped; a request for the URI already being played waits for that play and answers
// its result. Plays of different renderers never wait for each other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"

namespace corvane::play_uri_guards {

// How long a superseded play is given to stop before the newer one talks to the renderer.
inline constexpr std::chrono::milliseconds kSupersededStopLimit{5000};

class InFlightPlay {
 public:
  InFlightPlay(std::string renderer_id, std::string uri, std::uint64_t generation);

  const std::string& renderer_id() const { return renderer_id_; }
  const std::string& uri() const { return uri_; }
  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<CancellationToken>& cancellation() const { return cancellation_; }
  std::uint64_t age_ms() const;

  // The first result wins.
  void finish(Status result);
  Status wait() const;
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::string renderer_id_;
  std::string uri_;
  std::uint64_t generation_;
  std::shared_ptr<CancellationToken> cancellation_ = std::make_shared<CancellationToken>();
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  std::optional<Status> result_;  // guarded by mutex_
};

struct Admission {
  std::shared_ptr<InFlightPlay> play;
  // The running play of the same URI this request waits for; `play` is then that play.
  bool joins_running = false;
  // The running play of another URI that this one cancelled.
  std::shared_ptr<InFlightPlay> superseded;
};

// The plays of one program, held by its transport runtime.
class PlayUriGuards {
 public:
  Admission arm_play_uri_inflight(std::string_view renderer_id, std::string_view uri);
  // For a play whose answer cannot be shared: it joins nothing, so it supersedes even a running
  // play of the same URI.
  Admission arm_superseding_play(std::string_view renderer_id, std::string_view uri);

  // Whether no newer play of the renderer has been armed since.
  bool is_current(const InFlightPlay& play);

  // Records the result and retires the play (when it is still the renderer's latest).
  void clear_play_uri_guards(const std::shared_ptr<InFlightPlay>& play, Status result);

  // The time of the renderer's last successful play, for the next-track command's hold-back.
  void record_play_ok(std::string_view renderer_id);
  std::optional<std::chrono::steady_clock::time_point> last_play_ok(std::string_view renderer_id);

 private:
  Admission arm(std::string_view renderer_id, std::string_view uri, bool may_join);

  struct Registry {
    std::uint64_t next_generation = 1;
    // Renderer id to its latest play, removed once that play is over.
    std::map<std::string, std::shared_ptr<InFlightPlay>, std::less<>> latest;
  };
  PoisonMutex<Registry> plays_;
  PoisonMutex<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>> play_ok_times_;
};

}  // namespace corvane::play_uri_guards
