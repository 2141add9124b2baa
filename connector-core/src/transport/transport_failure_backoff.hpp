#pragma once
// The per-(renderer, command) back-off of bridge commands whose renderer was not found, kept by
// the program's state (`AppStateLock::part`). The bridge waits it out before a command and
// counts such failures; a success of the command clears its pair, and so does the volume query
// once it has found the renderer, whichever road it came by. Safe from any thread; a poisoned
// map answers no wait and drops every change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poison_mutex.hpp"

namespace corvane::active_zone_heal {

class TransportFailureBackoff {
 public:
  // 500 ms after one counted failure, 1000 ms after two or more; nothing without one.
  std::optional<std::uint64_t> backoff_ms(std::string_view renderer_id, std::string_view command);
  void note_failure(std::string_view renderer_id, std::string_view command);
  void clear(std::string_view renderer_id, std::string_view command);

 private:
  PoisonMutex<std::map<std::pair<std::string, std::string>, std::uint32_t>> failures_;
};

}  // namespace corvane::active_zone_heal
