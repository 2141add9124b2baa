#include "diagnostics/incident_reports.hpp"

#include <mutex>
#include <utility>

namespace corvane::incident_reports {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

IncidentSink& installed_sink() {
  static IncidentSink sink;
  return sink;
}

}  // namespace

void set_incident_sink(IncidentSink sink) {
  std::lock_guard lock(sink_mutex());
  installed_sink() = std::move(sink);
}

void schedule_incident_snapshot_for_device(std::string_view trigger, const std::optional<std::string>& device_id) {
  IncidentSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = installed_sink();
  }
  if (sink) sink(trigger, device_id);
}

}  // namespace corvane::incident_reports
