// The monitors' timings apart from the monitor itself: the registry's cycle reads them in every
// program that keeps a registry, including those that never start a monitor.
#include <chrono>

#include "state/timing_overrides.hpp"
#include "transport/transport_monitor.hpp"

namespace corvane::commands {

MonitorTimings monitor_timings(const timing_overrides::TimingOverrides& overrides) {
  MonitorTimings timings;
  if (overrides.transport_monitor_cycle) {
    timings.cycle = *overrides.transport_monitor_cycle;
    timings.position_spacing = timings.position_spacing * timings.cycle.count() /
                               std::chrono::duration_cast<std::chrono::milliseconds>(kMonitorCycle).count();
  }
  if (overrides.position_event_spacing) timings.position_spacing = *overrides.position_event_spacing;
  return timings;
}

MonitorTimings monitor_timings() { return monitor_timings(timing_overrides::timing_overrides()); }

}  // namespace corvane::commands
