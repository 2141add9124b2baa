#include "local_library/enrichment/pacing.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "corvane-local/interactive.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "local_library/writes/bounded_writer.hpp"

namespace corvane::local_library::enrichment {
namespace {

using Clock = std::chrono::steady_clock;

struct PacingState {
  std::mutex mutex;  // guards every member
  Clock::time_point last_request = Clock::now() - std::chrono::seconds(1);
  std::chrono::milliseconds rate_limit_gap{0};
  Clock::time_point last_rate_limit = Clock::now();
  std::optional<Clock::time_point> mirror_failure_logged;
  // Read without the lock: the mirror's failures in a row (a success clears it), and the
  // rate-limited answers of the process.
  std::atomic<std::uint32_t> mirror_failure_streak{0};
  std::atomic<std::uint64_t> rate_limited_answers{0};
};

constexpr auto kMirrorFailureLogEvery = std::chrono::seconds(30);

PacingState& pacing() {
  static PacingState state;
  return state;
}

std::chrono::milliseconds doubling(std::int64_t base_ms, std::uint32_t n) {
  const std::uint32_t exponent = std::min<std::uint32_t>(n, 8);
  return std::chrono::milliseconds(std::min<std::int64_t>(base_ms << exponent, 120'000));
}

// The learned gap as of now, relaxed for the quiet minutes since the last limit.
std::chrono::milliseconds relaxed_gap_locked(PacingState& state) {
  const auto quiet = Clock::now() - state.last_rate_limit;
  const auto relaxed = rate_limit_gap_after_quiet(state.rate_limit_gap, quiet);
  if (relaxed != state.rate_limit_gap && quiet >= kRateLimitRelaxAfter) {
    state.rate_limit_gap = relaxed;
    state.last_rate_limit = Clock::now();
  }
  return state.rate_limit_gap;
}

}  // namespace

std::uint32_t mirror_failure_streak() { return pacing().mirror_failure_streak.load(); }

void clear_mirror_failure_streak() { pacing().mirror_failure_streak.store(0); }

Error stopped_error() { return Error("enrichment stopped", std::string(kStoppedCode)); }

bool is_stopped(const Error& error) { return error.code == kStoppedCode; }

std::chrono::milliseconds mirror_backoff(std::uint32_t streak) {
  if (streak == 0) return std::chrono::milliseconds(0);
  return doubling(1000, streak);
}

MirrorFailureNote note_mirror_failure() {
  MirrorFailureNote note;
  note.streak = pacing().mirror_failure_streak.fetch_add(1) + 1;
  const auto now = Clock::now();
  PacingState& state = pacing();
  std::lock_guard lock(state.mutex);
  if (state.mirror_failure_logged && now - *state.mirror_failure_logged < kMirrorFailureLogEvery) return note;
  state.mirror_failure_logged = now;
  note.log_due = true;
  return note;
}

std::chrono::milliseconds claim_backoff(std::uint32_t failures) { return doubling(2000, failures); }

std::chrono::milliseconds request_gap(const GapInputs& inputs) {
  std::chrono::milliseconds gap = kBaseRequestGap;
  if (inputs.user_active) {
    gap = kActiveUserRequestGap;
  } else if (inputs.mirror_streak != 0) {
    gap = mirror_backoff(inputs.mirror_streak);
  }
  return std::max(gap, inputs.rate_limit_gap);
}

std::chrono::milliseconds rate_limit_gap_after_limit(std::chrono::milliseconds current,
                                                     std::optional<std::chrono::seconds> retry_after) {
  auto next = std::max(current * 2, std::chrono::milliseconds(2000));
  if (retry_after) next = std::max<std::chrono::milliseconds>(next, *retry_after);
  return std::min(next, kMaxRateLimitGap);
}

std::chrono::milliseconds rate_limit_gap_after_quiet(std::chrono::milliseconds current,
                                                     std::chrono::steady_clock::duration quiet) {
  auto gap = current;
  for (auto left = quiet; left >= kRateLimitRelaxAfter && gap.count() > 0; left -= kRateLimitRelaxAfter) {
    gap = gap * 3 / 4;
    if (gap < kBaseRequestGap) gap = std::chrono::milliseconds(0);
  }
  return gap;
}

void note_rate_limited(std::optional<std::chrono::seconds> retry_after) {
  pacing().rate_limited_answers.fetch_add(1);
  PacingState& state = pacing();
  std::lock_guard lock(state.mutex);
  state.rate_limit_gap = rate_limit_gap_after_limit(relaxed_gap_locked(state), retry_after);
  state.last_rate_limit = Clock::now();
  // The source asked for a pause: the next request waits for it whatever the gap.
  if (retry_after) state.last_request = std::max(state.last_request, Clock::now() + *retry_after - state.rate_limit_gap);
}

std::chrono::milliseconds current_rate_limit_gap() {
  PacingState& state = pacing();
  std::lock_guard lock(state.mutex);
  return relaxed_gap_locked(state);
}

std::uint64_t rate_limited_answers() { return pacing().rate_limited_answers.load(); }

Status throttle_enrichment(local::interactive::InteractiveMode& user, const std::stop_token& stop) {
  GapInputs inputs;
  inputs.user_active = local::interactive::interactive_mode_active(user) || local::interactive::catalog_reads_in_flight(user);
  inputs.mirror_streak = mirror_failure_streak();
  PacingState& state = pacing();
  Clock::duration wait{0};
  {
    std::lock_guard lock(state.mutex);
    inputs.rate_limit_gap = relaxed_gap_locked(state);
    const auto elapsed = Clock::now() - state.last_request;
    const auto gap = request_gap(inputs);
    if (elapsed < gap) wait = gap - elapsed;
  }
  if (wait > Clock::duration::zero() && !sleep_unless_stopped(stop, wait)) return stopped_error();
  std::lock_guard lock(state.mutex);
  state.last_request = Clock::now();
  return {};
}

void park_aware_sleep(const local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds duration,
                      const std::stop_token& stop) {
  const auto deadline = Clock::now() + duration;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline || bounded_writer::reset_priority_latched(core)) return;
    if (!sleep_unless_stopped(stop, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)))) return;
  }
}

void reset_pacing_for_tests() {
  PacingState& state = pacing();
  std::lock_guard lock(state.mutex);
  state.last_request = Clock::now() - std::chrono::seconds(1);
  state.rate_limit_gap = std::chrono::milliseconds(0);
  state.last_rate_limit = Clock::now();
  state.mirror_failure_logged.reset();
  state.mirror_failure_streak.store(0);
}

}  // namespace corvane::local_library::enrichment
