#include "local_library/sources/source_health_startup.hpp"

#include "logging/logging.hpp"

namespace corvane::source_health {
namespace {

constexpr std::string_view kSourceHealthStartupTarget = "corvane_connector_core::source_health";

}  // namespace

std::size_t backfill_smb_details() {
  std::size_t changed = 0;
  Status written = sources::update_sources_json(
      "smb_server_backfill", sources::SourcesWriteIntent::Normal,
      [&](std::vector<sources::LibrarySource>& list) -> Result<bool> {
        for (sources::LibrarySource& source : list) {
          if (source.smb_server || !is_network_mount(source.path)) continue;
          const auto mount_point = extract_mount_point(source.path);
          if (!mount_point) continue;
          const auto share = resolve_smb_server_from_mount(*mount_point);
          if (!share || !network_volume::is_valid_server_name(share->server) ||
              !network_volume::is_valid_share_name(share->share)) {
            continue;
          }
          CORVANE_LOG_INFO(kSourceHealthStartupTarget, "[SourceHealth] backfill: {} → server={}, share={}", source.label, share->server,
                           share->share);
          source.smb_server = share->server;
          source.smb_share = share->share;
          ++changed;
        }
        return changed > 0;
      });
  if (!written) CORVANE_LOG_WARN(kSourceHealthStartupTarget, "[SourceHealth] failed to write backfilled sources: {}", written.error().message);
  return written ? changed : 0;
}

std::unique_ptr<SourceHealthService> start_source_health(std::shared_ptr<HealthMap> map, SourceHealthHooks hooks,
                                                         std::function<void()> spawn_boot_catalog_scan_if_needed,
                                                         std::function<void(std::uint64_t)> record_health_ms,
                                                         MonitorTimings timings) {
  backfill_smb_details();
  std::vector<MonitoredSource> watched = monitored_sources_from_disk();
  if (watched.empty()) {
    if (record_health_ms) record_health_ms(0);
    return nullptr;
  }
  auto service = std::make_unique<SourceHealthService>();
  service->controller = std::make_shared<SourceHealthController>(std::move(watched));
  service->list = std::make_shared<sources::SharedSourceList>();
  if (auto current = sources::read_sources_json()) service->list->sources = std::move(*current);
  service->watcher = std::make_unique<sources::SourcesFileWatcher>(
      service->list, sources::make_sources_change_callback(service->controller, std::move(spawn_boot_catalog_scan_if_needed)));
  service->watcher->start();
  service->monitor = std::make_unique<SourceHealthMonitor>(service->controller, std::move(map), std::move(hooks), timings,
                                                           std::move(record_health_ms));
  service->monitor->start();
  return service;
}

}  // namespace corvane::source_health
