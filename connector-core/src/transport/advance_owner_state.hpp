#pragma once
// Per renderer of one program: the facts that decide who owns its next advance, and its stall
// watchdog. The transport side owns the one instance, so a test that builds its own
// listener starts from none. Safe from any thread; guards itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/poison_mutex.hpp"

namespace corvane::advance_owner {

struct StallWatchdogCell {
  std::optional<std::uint64_t> last_position_ms;
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
};

class AdvanceOwnerState {
 public:
  void set_context(std::string_view renderer_id, bool gapless_setnext_active, bool setnext_armed);
  // (gapless_setnext_active, setnext_armed); (false, false) when absent or poisoned.
  std::pair<bool, bool> context_for(std::string_view renderer_id);
  void clear_context(std::string_view renderer_id);

  // The renderer's cell, taken out: whoever keeps it puts it back.
  std::optional<StallWatchdogCell> take_stall_cell(std::string_view renderer_id);
  void put_stall_cell(std::string_view renderer_id, StallWatchdogCell cell);
  void reset_stall_watchdog(std::string_view renderer_id);

 private:
  struct AdvanceContext {
    bool gapless_setnext_active = false;
    bool setnext_armed = false;
  };
  PoisonMutex<std::map<std::string, AdvanceContext, std::less<>>> contexts_;
  PoisonMutex<std::map<std::string, StallWatchdogCell, std::less<>>> stall_watchdogs_;
};

}  // namespace corvane::advance_owner
