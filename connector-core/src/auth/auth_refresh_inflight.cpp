#include "auth/auth_refresh_inflight.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth::auth_refresh_inflight {
namespace {

constexpr std::string_view kSlotTarget = "corvane_connector_core::auth";

watch::Sender<std::uint64_t> new_release_channel() { return watch::channel<std::uint64_t>(0).first; }

}  // namespace

RefreshSlot::RefreshSlot(const time::Clock& clock) : clock_(clock), releases_(new_release_channel()) {}

RefreshSlot::Attempt RefreshSlot::try_acquire() {
  break_stale_if_needed();
  Attempt attempt{std::nullopt, releases_.subscribe()};
  bool expected = false;
  if (!in_flight_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    coalesce_waiters_.fetch_add(1);
    return attempt;
  }
  {
    auto deadline = deadline_.lock();
    if (!deadline.was_poisoned()) *deadline = clock_.now_steady() + kRefreshSlotStaleAfter;
  }
  coalesce_waiters_.store(0);
  attempt.generation = generation_.fetch_add(1) + 1;
  return attempt;
}

std::uint64_t RefreshSlot::acquire_blocking() {
  for (;;) {
    auto attempt = try_acquire();
    if (attempt.generation) return *attempt.generation;
    // The release channel never closes while the slot lives (its sender is ours): the wait
    // ends with the next release.
    while (attempt.releases.wait_for(std::chrono::hours(1)) == watch::WaitResult::TimedOut) {
    }
  }
}

void RefreshSlot::release_if_owner(std::uint64_t generation) {
  if (generation_.load() == generation) force_clear();
}

void RefreshSlot::force_clear() {
  in_flight_.store(false, std::memory_order_release);
  {
    auto deadline = deadline_.lock();
    if (!deadline.was_poisoned()) deadline->reset();
  }
  releases_.send_modify([](std::uint64_t& count) { ++count; });
}

void RefreshSlot::clear_and_advance_generation() {
  // The generation moves on before the slot is free: a waiter woken by the release takes
  // the slot with a generation of its own, which this step must not overtake.
  generation_.fetch_add(1);
  force_clear();
}

bool RefreshSlot::break_stale_if_needed() {
  if (!in_flight()) return false;
  std::optional<time::SteadyTime> deadline;
  {
    auto guard = deadline_.lock();
    if (guard.was_poisoned()) return false;
    deadline = *guard;
  }
  if (!deadline || clock_.now_steady() < *deadline) return false;
  CORVANE_LOG_ERROR(kSlotTarget, "[Auth:lifecycle] refresh in-flight stale >{}s — forcible break (fixture 211246Z class)",
                    kRefreshSlotStaleAfter.count());
  diagnostic_log::log("warn", "auth", "auth_refresh_in_flight_stale_broken",
                      nlohmann::json{{"event", "auth_refresh_in_flight_stale_broken"},
                                     {"stale_secs", kRefreshSlotStaleAfter.count()}});
  clear_and_advance_generation();
  return true;
}

void RefreshSlot::abort_on_http_timeout(std::string_view caller, std::string_view fp) {
  CORVANE_LOG_ERROR(kSlotTarget, "[Auth:lifecycle] refresh HTTP timeout after {}s fp={} caller={} — clearing in-flight",
                    kRefreshHttpTimeout.count(), fp, caller);
  diagnostic_log::log("error", "auth", "auth_refresh_timeout",
                      nlohmann::json{{"caller", caller},
                                     {"event", "auth_refresh_timeout"},
                                     {"fp", fp},
                                     {"timeout_secs", kRefreshHttpTimeout.count()}});
  clear_and_advance_generation();
}

void RefreshSlot::abort_on_writeback_failed(std::string_view caller, std::string_view fp, std::string_view os_error) {
  CORVANE_LOG_ERROR(kSlotTarget,
                    "[Auth:lifecycle] auth.json write-back failed fp={} caller={} os_error={} — releasing refresh slot",
                    fp, caller, os_error);
  diagnostic_log::log(
      "error", "auth", "auth_json_writeback_failed",
      nlohmann::json{{"caller", caller}, {"event", "auth_json_writeback_failed"}, {"fp", fp}, {"os_error", os_error}});
  clear_and_advance_generation();
}

bool RefreshSlot::in_flight_after_stale_check() {
  break_stale_if_needed();
  return in_flight();
}

}  // namespace corvane::auth::auth_refresh_inflight
