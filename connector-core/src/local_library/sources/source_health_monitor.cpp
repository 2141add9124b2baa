#include "local_library/sources/source_health_monitor.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/source_wake.hpp"
#include "logging/logging.hpp"

namespace corvane::source_health {
namespace {

constexpr std::string_view kSourceHealthMonitorTarget = "corvane_connector_core::source_health";

std::uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The library's warned folders; without a library handle, a set of this probe's own.
std::shared_ptr<permissions::WarnedFolders> warned_folders_of(const SourceHealthHooks& hooks) {
  return hooks.core ? hooks.core->warned_folders : std::make_shared<permissions::WarnedFolders>();
}

}  // namespace

bool is_due(const MonitoredSource& source, const ProbeSchedule& schedule, Clock::time_point now) {
  const auto entry = schedule.find(source.id);
  return entry != schedule.end() && now >= entry->second.next_due;
}

MountProbeResult probe_mount_root(const MonitoredSource& source, const SourceHealthHooks& hooks,
                                  std::chrono::milliseconds check_limit) {
  MountProbeResult result;
  result.ping_ok = source.smb_server ? source_wake::ping_host(*source.smb_server) : false;
  const std::string check_path = extract_mount_point(source.path).value_or(source.path);
  const auto start = Clock::now();
  result.fs_ok = bounded_access_check(warned_folders_of(hooks), hooks.access_checks, check_path, check_limit).outcome ==
                 AccessOutcome::Readable;
  result.elapsed_ms = whole_ms_since(start);
  return result;
}

SourceHealth probe_source(const MonitoredSource& source, const SourceHealthHooks& hooks, const MountProbeCache& cache,
                          std::chrono::milliseconds check_limit) {
  const auto now = Clock::now();
  if (is_network_mount(source.path)) {
    const std::string key = mount_probe_root_key(source);
    const auto cached = cache.find(key);
    const MountProbeResult mount = cached != cache.end() ? cached->second : probe_mount_root(source, hooks, check_limit);
    CORVANE_LOG_DEBUG(kSourceHealthMonitorTarget, "[SourceHealth] {} mount probe: path={} ping_ok={} fs_ok={} elapsed_ms={}", source.label,
                      source.path, mount.ping_ok, mount.fs_ok, mount.elapsed_ms);
    if (mount.fs_ok) return SourceHealth::make_online();
    if (!mount.ping_ok && source.smb_server) {
      return SourceHealth::make_offline(
          OfflineReason::other("server " + *source.smb_server + " unreachable and mount " + source.path + " inaccessible"), now);
    }
    return SourceHealth::make_offline(OfflineReason{OfflineReason::Kind::NotFound, {}}, now);
  }
  const AccessCheck check =
      bounded_access_check(warned_folders_of(hooks), hooks.access_checks, source.path, check_limit);
  switch (check.outcome) {
    case AccessOutcome::Readable: return SourceHealth::make_online();
    case AccessOutcome::TimedOut: return SourceHealth::make_offline(OfflineReason{OfflineReason::Kind::Timeout, {}}, now);
    case AccessOutcome::Failed: break;
  }
  if (check.error.code == EACCES || check.error.code == EPERM) {
    if (hooks.sink) {
      nlohmann::json payload = nlohmann::json::object();
      payload["error"] = "permission_denied";
      payload["source_path"] = source.path;
      hooks.sink->emit("fda-permission-required", payload.dump());
    }
    return SourceHealth::make_online();
  }
  return SourceHealth::make_offline(classify_error(check.error), now);
}

SourceHealthMonitor::SourceHealthMonitor(std::shared_ptr<SourceHealthController> controller,
                                         std::shared_ptr<HealthMap> map, SourceHealthHooks hooks, MonitorTimings timings,
                                         std::function<void(std::uint64_t)> record_first_pass_ms)
    : controller_(std::move(controller)),
      map_(std::move(map)),
      hooks_(std::move(hooks)),
      timings_(timings),
      record_first_pass_ms_(std::move(record_first_pass_ms)) {
  const auto now = Clock::now();
  const auto list = controller_->sources();
  CORVANE_LOG_INFO(kSourceHealthMonitorTarget, "[SourceHealth] monitor started for {} source(s)", list.size());
  for (const MonitoredSource& source : list) schedule_[source.id] = ProbeScheduleEntry{now, 0};
  seen_version_ = controller_->reload_version();
}

SourceHealthMonitor::~SourceHealthMonitor() { stop(); }

void SourceHealthMonitor::start() {
  thread_ = std::thread([this] {
    thread_name::set_current("source-health");
    const auto loop_start = std::chrono::steady_clock::now();
    bool first_pass = true;
    while (!stop_.load()) {
      run_once();
      if (std::exchange(first_pass, false) && record_first_pass_ms_) {
        record_first_pass_ms_(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loop_start).count()));
      }
      // The reload signal cuts the pause short, so a changed file is seen at once.
      controller_->wait_for_reload(seen_version_, timings_.tick);
    }
  });
}

void SourceHealthMonitor::stop() {
  stop_.store(true);
  controller_->signal_reload(0);
  if (thread_.joinable()) thread_.join();
}

void SourceHealthMonitor::run_once() {
  if (const std::uint64_t version = controller_->reload_version(); version != seen_version_) {
    seen_version_ = version;
    reload();
  }
  sweep();
  sweeps_.fetch_add(1);
}

void SourceHealthMonitor::reload() {
  const std::vector<std::string> added = controller_->reload_from_disk();
  const auto list = controller_->sources();
  CORVANE_LOG_INFO(kSourceHealthMonitorTarget, "[SourceHealth] monitor list reloaded ({} source(s), {} new)", list.size(), added.size());
  const auto now = Clock::now();
  {
    std::unique_lock lock(map_->mutex);
    for (const std::string& id : added) {
      map_->records[id] = SourceHealth::make_offline(OfflineReason{OfflineReason::Kind::NotFound, {}}, now);
    }
  }
  for (const std::string& id : added) schedule_[id] = ProbeScheduleEntry{now + timings_.new_source_delay, 0};
  std::set<std::string> ids;
  for (const MonitoredSource& source : list) ids.insert(source.id);
  std::erase_if(schedule_, [&](const auto& entry) { return !ids.contains(entry.first); });
}

void refresh_source_health_for_file(std::string_view file_path, const std::vector<MonitoredSource>& sources,
                                    HealthMap& map, const SourceHealthHooks& hooks,
                                    std::chrono::milliseconds check_limit) {
  // The first source holding the file, as the pre-play check judges it.
  const auto holder = std::find_if(sources.begin(), sources.end(), [&](const MonitoredSource& source) {
    return library_path_util::path_is_same_or_under(file_path, source.path);
  });
  if (holder == sources.end()) return;
  std::optional<SourceHealth> previous;
  {
    std::shared_lock lock(map.mutex);
    if (auto found = map.records.find(holder->id); found != map.records.end()) previous = found->second;
  }
  const SourceHealth next = probe_source(*holder, hooks, {}, check_limit);
  (void)apply_health_transition(*holder, next, previous, hooks);
  std::unique_lock lock(map.mutex);
  map.records[holder->id] = next;
}

void SourceHealthMonitor::sweep() {
  const auto now = Clock::now();
  std::vector<MonitoredSource> due;
  for (const MonitoredSource& source : controller_->sources()) {
    if (is_due(source, schedule_, now)) due.push_back(source);
  }
  if (due.empty()) return;
  const auto start = Clock::now();
  MountProbeCache cache;
  std::uint32_t fs_ok = 0, ping_fail = 0;
  for (const MonitoredSource& source : due) {
    if (!is_network_mount(source.path)) continue;
    const std::string key = mount_probe_root_key(source);
    if (!cache.contains(key)) cache[key] = probe_mount_root(source, hooks_, timings_.check_limit);
  }
  for (const MonitoredSource& source : due) {
    if (!schedule_.contains(source.id)) continue;
    std::optional<SourceHealth> previous;
    {
      std::shared_lock lock(map_->mutex);
      if (auto found = map_->records.find(source.id); found != map_->records.end()) previous = found->second;
    }
    const SourceHealth next = probe_source(source, hooks_, cache, timings_.check_limit);
    if (next.online) {
      ++fs_ok;
    } else if (is_network_mount(source.path)) {
      if (auto cached = cache.find(mount_probe_root_key(source)); cached != cache.end() && !cached->second.ping_ok) ++ping_fail;
    }
    const bool back_online = apply_health_transition(source, next, previous, hooks_);
    auto& entry = schedule_[source.id];
    entry.next_due = Clock::now() + (next.online ? timings_.online_interval : timings_.offline_interval);
    entry.failures = next.online ? 0 : (entry.failures == UINT32_MAX ? entry.failures : entry.failures + 1);
    if (next.online && back_online) CORVANE_LOG_INFO(kSourceHealthMonitorTarget, "[SourceHealth] {} back online — rescan scheduled", source.label);
    std::unique_lock lock(map_->mutex);
    map_->records[source.id] = next;
  }
  CORVANE_LOG_INFO(kSourceHealthMonitorTarget, "[SourceHealth] sweep sources={} fs_ok={} ping_fail={} elapsed_ms={}", due.size(), fs_ok,
                   ping_fail, whole_ms_since(start));
}

}  // namespace corvane::source_health
