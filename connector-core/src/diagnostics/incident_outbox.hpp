#pragma once
// The faults worth a fleet snapshot that a program's parts report: one outbox per program,
// made first and handed to every part that reports (and to the program's incident uploads,
// which take the reports out one at a time). A report made before the uploads run waits.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane::incident_reports {

struct Incident {
  std::string trigger;
  std::optional<std::string> device_id;
  bool operator==(const Incident&) const = default;
};

// Safe from any thread; a report returns at once.
class IncidentOutbox {
 public:
  // Waiting reports beyond this are dropped: an hour lets one upload through anyway.
  static constexpr std::size_t kMaxWaiting = 64;

  void schedule_incident_snapshot_for_device(std::string_view trigger,
                                             const std::optional<std::string>& device_id = std::nullopt);
  // The oldest waiting report; blocks until one comes, nothing once `stop` is requested.
  std::optional<Incident> take(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any reported_;
  std::deque<Incident> waiting_;  // guarded by mutex_
};

}  // namespace corvane::incident_reports
