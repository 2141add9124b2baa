#pragma once
// The pace of outbound enrichment requests: one process-wide gap between requests, stretched
// while the user is active, while the metadata mirror fails, and after a source said it was
// rate limited; the back-off formulas; and a sleep that ends early when a catalogue reset
// takes priority or the worker is asked to stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::local::interactive {
struct InteractiveMode;
}

namespace corvane::local_library::enrichment {

inline constexpr std::chrono::milliseconds kBaseRequestGap{1000};
inline constexpr std::chrono::milliseconds kActiveUserRequestGap{2500};
inline constexpr std::chrono::milliseconds kMaxRetryAfterWait{60'000};
inline constexpr std::chrono::milliseconds kMaxRateLimitGap{120'000};
// Without a rate-limited answer for this long, the learned gap shrinks by a quarter.
inline constexpr std::chrono::seconds kRateLimitRelaxAfter{60};

// The mirror's failed requests in a row, for the whole process as the request gap is.
std::uint32_t mirror_failure_streak();
void clear_mirror_failure_streak();

// The error of a job cut short by its worker's stop. Such a job is neither a failed attempt nor
// a "no match": nothing about it is written, and its row stays as its claim left it.
inline constexpr std::string_view kStoppedCode = "enrichment_stopped";
Error stopped_error();
bool is_stopped(const Error& error);

// One more failed mirror request: the streak it makes, and whether its warning is due (the
// first failure, then at most one a 30 s, however many requests fail between).
struct MirrorFailureNote {
  std::uint32_t streak = 0;
  bool log_due = false;
};
MirrorFailureNote note_mirror_failure();

// min(1000 × 2^min(n, 8), 120000) ms; 0 for n = 0.
std::chrono::milliseconds mirror_backoff(std::uint32_t streak);
// min(2000 × 2^min(n, 8), 120000) ms.
std::chrono::milliseconds claim_backoff(std::uint32_t failures);

struct GapInputs {
  bool user_active = false;  // interactive mode or a catalogue read in flight
  std::uint32_t mirror_streak = 0;
  std::chrono::milliseconds rate_limit_gap{0};
};
std::chrono::milliseconds request_gap(const GapInputs& inputs);

// The learned gap after rate-limited answers: doubled (at least 2 s, at least the Retry-After,
// at most 120 s) by each such answer; a quarter off per quiet minute; gone below 1 s.
std::chrono::milliseconds rate_limit_gap_after_limit(std::chrono::milliseconds current,
                                                     std::optional<std::chrono::seconds> retry_after);
std::chrono::milliseconds rate_limit_gap_after_quiet(std::chrono::milliseconds current,
                                                     std::chrono::steady_clock::duration quiet);

void note_rate_limited(std::optional<std::chrono::seconds> retry_after);
std::chrono::milliseconds current_rate_limit_gap();
// Rate-limited answers seen since start (for measurements).
std::uint64_t rate_limited_answers();

// Waits until the request gap has passed since the last released request, then records now;
// the stopped error, with nothing recorded, when `stop` comes first.
Status throttle_enrichment(local::interactive::InteractiveMode& user, const std::stop_token& stop);
// Ends early when a catalogue reset takes priority on the handle's catalogue or `stop` is asked.
void park_aware_sleep(const local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds duration,
                      const std::stop_token& stop);

// Tests only: forgets the last request, the learned gap and the mirror's failures.
void reset_pacing_for_tests();

}  // namespace corvane::local_library::enrichment
