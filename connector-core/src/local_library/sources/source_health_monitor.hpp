#pragma once
// The source-health monitor: a one-second tick over a per-source probe schedule, the reload of
// the watched list when the sources file changes, and the probes (a local folder's directory
// check; a share's mount root with a ping of its server, once per share and sweep).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local_library/sources/source_health.hpp"

namespace corvane::source_health {

struct MountProbeResult {
  std::uint64_t elapsed_ms = 0;
  bool ping_ok = false;
  bool fs_ok = false;
};
using MountProbeCache = std::map<std::string, MountProbeResult>;

struct ProbeScheduleEntry {
  Clock::time_point next_due;
  std::uint32_t failures = 0;
};
using ProbeSchedule = std::map<std::string, ProbeScheduleEntry>;

struct MonitorTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds check_limit{5000};
  std::chrono::milliseconds online_interval{60000};
  std::chrono::milliseconds offline_interval{30000};
  std::chrono::milliseconds new_source_delay{5000};
};

bool is_due(const MonitoredSource& source, const ProbeSchedule& schedule, Clock::time_point now);

MountProbeResult probe_mount_root(const MonitoredSource& source, const SourceHealthHooks& hooks,
                                  std::chrono::milliseconds check_limit);
SourceHealth probe_source(const MonitoredSource& source, const SourceHealthHooks& hooks, const MountProbeCache& cache,
                          std::chrono::milliseconds check_limit);

// Probes the source holding the file now, outside the schedule, and records and reports the
// result as a sweep does (blocking). Nothing happens when no source holds the file.
void refresh_source_health_for_file(std::string_view file_path, const std::vector<MonitoredSource>& sources,
                                    HealthMap& map, const SourceHealthHooks& hooks,
                                    std::chrono::milliseconds check_limit = std::chrono::seconds(5));

// The monitor of one application run, on a thread of its own until it is stopped or dropped.
class SourceHealthMonitor {
 public:
  // `record_first_pass_ms` hears, once, how long the loop's first pass took (its start-up
  // milestone).
  SourceHealthMonitor(std::shared_ptr<SourceHealthController> controller, std::shared_ptr<HealthMap> map,
                      SourceHealthHooks hooks, MonitorTimings timings = {},
                      std::function<void(std::uint64_t)> record_first_pass_ms = {});
  ~SourceHealthMonitor();
  SourceHealthMonitor(const SourceHealthMonitor&) = delete;
  SourceHealthMonitor& operator=(const SourceHealthMonitor&) = delete;

  void start();
  void stop();
  // One pass of the loop body: reload when signalled, then a sweep of the due sources.
  void run_once();
  std::uint64_t sweeps() const { return sweeps_.load(); }

 private:
  void reload();
  void sweep();

  std::shared_ptr<SourceHealthController> controller_;
  std::shared_ptr<HealthMap> map_;
  SourceHealthHooks hooks_;
  MonitorTimings timings_;
  std::function<void(std::uint64_t)> record_first_pass_ms_;
  ProbeSchedule schedule_;  // the loop's own
  std::uint64_t seen_version_ = 0;
  std::atomic<std::uint64_t> sweeps_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::source_health
