#include "local_library/scan_orchestration/scan_storage_stall.hpp"

namespace corvane::local_library::scan_storage_stall {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t remaining_secs(const SourceStallState& state, Clock::time_point now) {
  if (!state.backoff_end || *state.backoff_end <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*state.backoff_end - now).count());
}

}  // namespace


std::uint32_t record_source_stall(SessionStalls& stalls, const std::string& source_id, const std::string& source_path) {
  auto guard = stalls.sources.lock();
  SourceStallState& state = (*guard)[source_id];
  if (state.stall_count < UINT32_MAX) ++state.stall_count;
  state.message = "Storage isn't responding at " + source_path;
  if (state.stall_count >= kBackoffFromStall) state.backoff_end = Clock::now() + kBackoffLength;
  return state.stall_count;
}

std::optional<std::string> source_stall_message(SessionStalls& stalls, const std::string& source_id) {
  auto guard = stalls.sources.lock_checked();
  if (!guard) return std::nullopt;
  const auto found = (**guard).find(source_id);
  if (found == (**guard).end()) return std::nullopt;
  return found->second.message;
}

bool source_backoff_active(SessionStalls& stalls, const std::string& source_id) {
  auto guard = stalls.sources.lock();
  const auto found = guard->find(source_id);
  return found != guard->end() && found->second.backoff_end && *found->second.backoff_end > Clock::now();
}

std::vector<SourceSessionBackoff> active_session_backoffs(SessionStalls& stalls) {
  auto guard = stalls.sources.lock();
  const auto now = Clock::now();
  std::vector<SourceSessionBackoff> out;
  for (const auto& [id, state] : *guard) {
    const std::uint64_t remaining = remaining_secs(state, now);
    if (state.stall_count == 0 && remaining == 0) continue;
    out.push_back(SourceSessionBackoff{id, state.stall_count, state.message, remaining});
  }
  return out;
}

bool clear_source_session_backoff(SessionStalls& stalls, const std::string& source_id) {
  auto guard = stalls.sources.lock();
  const auto found = guard->find(source_id);
  if (found == guard->end()) return false;
  found->second.backoff_end.reset();
  found->second.stall_count = 0;
  return true;
}

bool reset_scan_stall_session_state(SessionStalls& stalls) {
  if (auto guard = stalls.sources.lock_checked()) (**guard).clear();
  stalls.force_fail_misses.store(0);
  return stalls.stuck_restart.exchange(false);
}

bool session_backoff_active_for_any_source(SessionStalls& stalls) {
  for (const SourceSessionBackoff& entry : active_session_backoffs(stalls)) {
    if (entry.backoff_remaining_secs > 0) return true;
  }
  return false;
}

}  // namespace corvane::local_library::scan_storage_stall
