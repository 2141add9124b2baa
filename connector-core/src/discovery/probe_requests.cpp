#include "discovery/probe_requests.hpp"

#include <algorithm>
#include <utility>

#include "state/app_state_lock.hpp"

namespace corvane::keepalive {

void ProbeRequests::request(std::string_view renderer_id) {
  std::lock_guard lock(mutex_);
  if (std::find(asked_.begin(), asked_.end(), renderer_id) == asked_.end()) asked_.emplace_back(renderer_id);
  if (wake_) wake_();
}

std::vector<std::string> ProbeRequests::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(asked_, {});
}

void ProbeRequests::listen(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

ProbeRequests& probe_requests_of(const app_state_lock::AppStateLock& state) { return state.part<ProbeRequests>(); }

}  // namespace corvane::keepalive
