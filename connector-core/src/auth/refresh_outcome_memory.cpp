#include "auth/refresh_outcome_memory.hpp"

#include "auth/token_fp.hpp"
#include "common/poison_mutex.hpp"

namespace corvane::auth {
namespace {

// A poisoned lock is taken over: the memory is only ever replaced whole.
PoisonMutex<std::optional<RecordedRefreshOutcome>>& last_refresh_outcome() {
  static PoisonMutex<std::optional<RecordedRefreshOutcome>> memory;
  return memory;
}

}  // namespace

bool is_refresh_outcome_reusable(const RecordedRefreshOutcome& recorded, std::string_view disk_fp,
                                 time::SteadyTime now) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - recorded.recorded_at);
  if (now < recorded.recorded_at || age >= kRefreshOutcomeReuseWindow) return false;
  if (disk_fp == recorded.start_fp) return true;
  return recorded.outcome && disk_fp == token_fp(recorded.outcome->refresh_token);
}

std::optional<RecordedRefreshOutcome> reusable_refresh_outcome(std::string_view disk_fp, time::SteadyTime now) {
  auto memory = last_refresh_outcome().lock();
  if (!*memory || !is_refresh_outcome_reusable(**memory, disk_fp, now)) return std::nullopt;
  return **memory;
}

void record_refresh_outcome(std::string_view start_fp, const Result<RefreshOutcome>& outcome, time::SteadyTime now) {
  auto memory = last_refresh_outcome().lock();
  memory->emplace(RecordedRefreshOutcome{now, std::string(start_fp), outcome});
}

void forget_last_refresh_outcome() { last_refresh_outcome().lock()->reset(); }

}  // namespace corvane::auth
