#include "discovery/discovery_recovery.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace corvane::discovery_recovery {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_recovery";

std::chrono::seconds backoff_delay(std::uint32_t failures) {
  const auto delay = std::chrono::seconds(5) * (1u << std::min<std::uint32_t>(failures, 4));
  return std::min<std::chrono::seconds>(delay, std::chrono::seconds(60));
}

}  // namespace

struct BurstDone::Slot {
  std::weak_ptr<RecoveryState> state;
  const time::Clock* clock = nullptr;
  OutcomeCallback on_outcome;
  std::atomic<bool> done{false};

  void complete(bool resolved) {
    if (done.exchange(true)) return;
    if (auto owner = state.lock()) owner->finish(resolved, clock->now_steady());
    if (on_outcome) on_outcome(resolved ? RecoveryRunOutcome::Resolved : RecoveryRunOutcome::CompletedUnresolved);
  }

  ~Slot() { complete(false); }
};

void BurstDone::operator()(bool resolved) const {
  if (slot_) slot_->complete(resolved);
}

std::string_view display_name(RecoveryRunOutcome outcome) {
  switch (outcome) {
    case RecoveryRunOutcome::Resolved:
      return "Resolved";
    case RecoveryRunOutcome::CompletedUnresolved:
      return "CompletedUnresolved";
    case RecoveryRunOutcome::Coalesced:
      return "Coalesced";
    case RecoveryRunOutcome::SkippedBackoff:
      return "SkippedBackoff";
  }
  return "Unknown";
}

std::shared_ptr<RecoveryState> RecoveryState::create(const time::Clock& clock) {
  return std::shared_ptr<RecoveryState>(new RecoveryState(clock));
}

std::optional<std::chrono::steady_clock::duration> RecoveryState::backoff_remaining(time::SteadyTime now) {
  auto until = backoff_until_.lock();
  if (until.was_poisoned() || !until->has_value()) return std::nullopt;
  if (**until <= now) return std::nullopt;
  return **until - now;
}

void RecoveryState::run(Burst burst, OutcomeCallback on_outcome) {
  if (const auto remaining = backoff_remaining(clock_.now_steady())) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*remaining).count();
    CORVANE_LOG_DEBUG(kTarget, "[Discovery] recovery request suppressed — backoff {}s remaining",
                      std::max<std::int64_t>(whole, 1));
    if (on_outcome) on_outcome(RecoveryRunOutcome::SkippedBackoff);
    return;
  }

  bool expected = false;
  if (in_flight_.compare_exchange_strong(expected, true)) {
    CORVANE_LOG_INFO(kTarget, "[Discovery] recovery admitted — single-flight run starting");
    auto slot = std::make_shared<BurstDone::Slot>();
    slot->state = weak_from_this();
    slot->clock = &clock_;
    slot->on_outcome = std::move(on_outcome);
    BurstDone done(std::move(slot));
    if (burst) {
      try {
        burst(std::move(done));
      } catch (...) {
        // The burst failed inside: the slot, now dropped, ends it as unresolved.
      }
    }
    return;
  }

  CORVANE_LOG_DEBUG(kTarget, "[Discovery] recovery request coalesced — awaiting in-flight run");
  {
    std::lock_guard lock(finished_mutex_);
    if (in_flight_.load()) {
      finished_waiters_.push_back([callback = std::move(on_outcome)] {
        if (callback) callback(RecoveryRunOutcome::Coalesced);
      });
      return;
    }
  }
  // The burst ended between the failed swap and the registration.
  if (on_outcome) on_outcome(RecoveryRunOutcome::Coalesced);
}

void RecoveryState::finish(bool resolved, time::SteadyTime now) {
  // The back-off is in place before the gate opens, so that no request slips in between.
  if (resolved) {
    consecutive_failures_.store(0);
    if (auto until = backoff_until_.lock(); !until.was_poisoned()) until->reset();
    CORVANE_LOG_INFO(kTarget, "[Discovery] recovery resolved — backoff cleared");
  } else {
    std::uint32_t current = consecutive_failures_.load();
    std::uint32_t raised = 0;
    do {
      raised = current == UINT32_MAX ? current : current + 1;
    } while (!consecutive_failures_.compare_exchange_weak(current, raised));
    const auto delay = backoff_delay(raised);
    if (auto until = backoff_until_.lock(); !until.was_poisoned()) *until = now + delay;
    CORVANE_LOG_WARN(kTarget, "[Discovery] recovery unresolved — backing off {}s (level={})", delay.count(),
                     std::min<std::uint32_t>(raised, 6));
  }
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(finished_mutex_);
    in_flight_.store(false);
    waiters.swap(finished_waiters_);
  }
  for (auto& wake : waiters) wake();
}

void run_recovery(Burst burst, OutcomeCallback on_outcome) {
  static const std::shared_ptr<RecoveryState> recovery = RecoveryState::create();
  recovery->run(std::move(burst), std::move(on_outcome));
}

}  // namespace corvane::discovery_recovery
