#include "auth/refresh_outcome_memory.hpp"

#include "auth/token_fp.hpp"

namespace corvane::auth {
bool is_refresh_outcome_reusable(const RecordedRefreshOutcome& recorded, std::string_view disk_fp,
                                 time::SteadyTime now, const std::optional<std::string>& refused_access_token) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - recorded.recorded_at);
  if (now < recorded.recorded_at || age >= kRefreshOutcomeReuseWindow) return false;
  if (refused_access_token && recorded.outcome && recorded.outcome->access_token == *refused_access_token) return false;
  if (disk_fp == recorded.start_fp) return true;
  return recorded.outcome && disk_fp == token_fp(recorded.outcome->refresh_token);
}

std::optional<RecordedRefreshOutcome> reusable_refresh_outcome(RefreshOutcomeMemory& memory, std::string_view disk_fp,
                                                               time::SteadyTime now,
                                                               const std::optional<std::string>& refused_access_token) {
  auto last = memory.last.lock();
  if (!*last || !is_refresh_outcome_reusable(**last, disk_fp, now, refused_access_token)) return std::nullopt;
  return **last;
}

void record_refresh_outcome(RefreshOutcomeMemory& memory, std::string_view start_fp,
                            const Result<RefreshOutcome>& outcome, time::SteadyTime now) {
  memory.last.lock()->emplace(RecordedRefreshOutcome{now, std::string(start_fp), outcome});
}

void forget_last_refresh_outcome(RefreshOutcomeMemory& memory) { memory.last.lock()->reset(); }

}  // namespace corvane::auth
