#include "diagnostics/incident_outbox.hpp"

namespace corvane::incident_reports {

void IncidentOutbox::schedule_incident_snapshot_for_device(std::string_view trigger,
                                                           const std::optional<std::string>& device_id) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) return;
    waiting_.push_back({std::string(trigger), device_id});
  }
  reported_.notify_one();
}

std::optional<Incident> IncidentOutbox::take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!reported_.wait(lock, stop, [this] { return !waiting_.empty(); })) return std::nullopt;
  Incident next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

}  // namespace corvane::incident_reports
