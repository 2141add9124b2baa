#include "playback/transport_state_lock.hpp"

#include <fmt/format.h>

namespace corvane::commands {

Result<app_state_lock::AppStateGuard> lock_state_for_transport(app_state_lock::AppStateLock& state,
                                                               std::chrono::milliseconds deadline,
                                                               std::source_location caller) {
  if (auto locked = state.lock_for(deadline, caller)) return std::move(*locked).into_guard();
  state.dump_holder_to_relay_evidence("lock_state_for_transport");
  return fail(fmt::format("AppState lock timeout \u2014 transport path blocked on main-thread state holder ({})",
                          state.holder_summary()));
}

}  // namespace corvane::commands
