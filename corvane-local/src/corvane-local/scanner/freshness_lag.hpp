#pragma once
// How long a newly discovered file takes to become visible as part of an album: the walk notes
// the discovery, materialisation notes the visibility, and the difference waits as an event
// until the scan orchestration drains it into the diagnostic log. Each library engine keeps its
// own tracker (`LibraryInner::freshness_lag`).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/poison_mutex.hpp"

namespace corvane::local::scanner::freshness_lag {

struct FreshnessLagEvent {
  std::int64_t file_id = 0;
  std::string path;
  std::string source_type;  // "smb" for a network library path, otherwise "local"
  std::uint64_t lag_ms = 0;
  bool operator==(const FreshnessLagEvent&) const = default;
};

// Both stores are bounded so that a huge walk or an undrained queue cannot grow memory.
inline constexpr std::size_t kMaxPendingDiscoveries = 8192;
inline constexpr std::size_t kMaxEmittedEvents = 64;

// Safe to call from any thread: the walk's writer notes discoveries while the orchestration
// drains events.
class FreshnessLagTracker {
 public:
  // Replaces an earlier record of the same id. A poisoned store records nothing.
  void note_file_discovered(std::int64_t file_id, std::string_view path);
  // The event when a discovery of the id was pending (which it consumes), otherwise none.
  std::optional<FreshnessLagEvent> note_album_visible(std::int64_t file_id);
  // The events made since the last drain, oldest first; the list is left empty.
  std::vector<FreshnessLagEvent> drain_events();

 private:
  struct Discovery {
    std::chrono::steady_clock::time_point at;
    std::string path;
  };
  PoisonMutex<std::unordered_map<std::int64_t, Discovery>> pending_;
  PoisonMutex<std::deque<FreshnessLagEvent>> emitted_;
};

// Whole milliseconds of an elapsed time, saturating.
std::uint64_t lag_milliseconds(std::chrono::steady_clock::duration elapsed);

}  // namespace corvane::local::scanner::freshness_lag
