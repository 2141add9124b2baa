#pragma once
// What a refresh hands back, and the short memory of the latest one: callers that queued behind
// a refresh take its outcome instead of sending the refresh token it has just spent.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace corvane::auth {

struct RefreshOutcome {
  std::string access_token;
  std::string refresh_token;
  // The refresh token changed and the new one was persisted.
  bool rotated = false;
};

inline constexpr std::chrono::seconds kRefreshOutcomeReuseWindow{30};

struct RecordedRefreshOutcome {
  time::SteadyTime recorded_at;
  // The fingerprint of the refresh token the refresh started from.
  std::string start_fp;
  Result<RefreshOutcome> outcome;
};

// Reusable while fewer than 30 whole seconds old, and only for the token family it was made
// for: `disk_fp` (the refresh token a new refresh would start from) is the one the outcome
// started from or, for a success, the one it produced. A newer sign-in never receives an older
// family's token or refusal. A refresh forced because the backend refused an access token
// (`refused_access_token`) is never answered with that token.
bool is_refresh_outcome_reusable(const RecordedRefreshOutcome& recorded, std::string_view disk_fp,
                                 time::SteadyTime now,
                                 const std::optional<std::string>& refused_access_token = std::nullopt);

// The program's memory of its latest refresh. Its lock is held only to copy in or out; a
// poisoned lock is taken over: the memory is only ever replaced whole.
struct RefreshOutcomeMemory {
  PoisonMutex<std::optional<RecordedRefreshOutcome>> last;
};

std::optional<RecordedRefreshOutcome> reusable_refresh_outcome(
    RefreshOutcomeMemory& memory, std::string_view disk_fp, time::SteadyTime now,
    const std::optional<std::string>& refused_access_token = std::nullopt);
void record_refresh_outcome(RefreshOutcomeMemory& memory, std::string_view start_fp,
                            const Result<RefreshOutcome>& outcome, time::SteadyTime now);
// A new token family was admitted, the user signed in or signed out.
void forget_last_refresh_outcome(RefreshOutcomeMemory& memory);

}  // namespace corvane::auth
