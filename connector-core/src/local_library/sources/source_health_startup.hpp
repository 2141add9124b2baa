#pragma once
// The source-health start-up: fills in the share details of sources on network mounts, then
// runs the monitor and the sources-file watcher for the rest of the application's life.

#include <cstdint>
#include <functional>
#include <memory>

#include "local_library/sources/source_health.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/sources_watcher.hpp"

namespace corvane::source_health {

// Sets `smb_server` and `smb_share` of sources on a mounted share from the mount table;
// answers how many changed.
std::size_t backfill_smb_details();

struct SourceHealthService {
  std::shared_ptr<SourceHealthController> controller;
  std::shared_ptr<sources::SharedSourceList> list;
  std::unique_ptr<sources::SourcesFileWatcher> watcher;
  std::unique_ptr<SourceHealthMonitor> monitor;
};

// Nothing runs (and nothing is answered) when no source is configured at start. The start-up
// milestone goes to `record_health_ms`: 0 when nothing is monitored, else how long the
// monitor's first pass took.
std::unique_ptr<SourceHealthService> start_source_health(std::shared_ptr<HealthMap> map, SourceHealthHooks hooks,
                                                         std::function<void()> spawn_boot_catalog_scan_if_needed,
                                                         std::function<void(std::uint64_t)> record_health_ms,
                                                         MonitorTimings timings = {});

}  // namespace corvane::source_health
