#include "transport/volume_monitors.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "ipc/events.hpp"
#include "logging/logging.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "registry/raat_code_signing.hpp"
#include "state/app_state_lock.hpp"
#include "state/timing_overrides.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/volume_fixed_after_set.hpp"

namespace corvane::raat {

namespace {

constexpr std::string_view kVolumeMonitorsTarget = "corvane_connector_core::volume_monitor";

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void VolumeMonitors::mark_volume_set_active() { volume_set_active_until_.store(unix_now_ms() + 3000); }

bool VolumeMonitors::volume_set_active(std::uint64_t now_unix_ms) const {
  const std::uint64_t hold_until = volume_set_active_until_.load();
  return hold_until != 0 && now_unix_ms < hold_until;
}

bool VolumeMonitors::register_monitor(const std::string& renderer_id) {
  std::lock_guard lock(active_mutex_);
  return active_.insert(renderer_id).second;
}

void VolumeMonitors::unregister_monitor(const std::string& renderer_id) {
  {
    std::lock_guard lock(active_mutex_);
    active_.erase(renderer_id);
  }
  std::lock_guard lock(handles_mutex_);
  if (const auto found = abort_handles_.find(renderer_id); found != abort_handles_.end()) abort_handles_.erase(found);
}

bool VolumeMonitors::monitor_active(const std::string& renderer_id) {
  std::lock_guard lock(active_mutex_);
  return active_.contains(renderer_id);
}

std::size_t VolumeMonitors::active_count() {
  std::lock_guard lock(active_mutex_);
  return active_.size();
}

bool VolumeMonitors::cancel(const std::string& renderer_id) {
  std::lock_guard lock(handles_mutex_);
  const auto found = abort_handles_.find(renderer_id);
  if (found == abort_handles_.end()) return false;
  found->second.abort();
  abort_handles_.erase(found);
  std::lock_guard active_lock(active_mutex_);
  active_.erase(renderer_id);
  return true;
}

void VolumeMonitors::hold(const std::string& renderer_id, transport_tasks::TaskHandle handle) {
  std::lock_guard lock(handles_mutex_);
  abort_handles_.insert_or_assign(renderer_id, std::move(handle));
}

void spawn_volume_monitor(const std::shared_ptr<app_state_lock::AppStateLock>& state, transport_tasks::TaskRuntime& tasks,
                          const std::string& renderer_id, std::string_view family, MonitorRound body) {
  auto& monitors = transport::runtime_of(*state).volume_monitors;
  if (monitors.cancel(renderer_id)) {
    CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[volume-poll] cancelled prior monitor for {}", renderer_id);
  }
  auto registered = std::make_shared<bool>(false);
  auto round = [state, renderer_id, family = std::string(family), body = std::move(body),
                registered](const transport_tasks::TaskHandle& task) -> std::optional<std::chrono::milliseconds> {
    if (!*registered) {
      if (!transport::runtime_of(*state).volume_monitors.register_monitor(renderer_id)) {
        CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[{}-poll] monitor already active for {}, skipping duplicate", family, renderer_id);
        return std::nullopt;
      }
      *registered = true;
    }
    return body(task);
  };
  auto handle = tasks.spawn_stepped(
      "volume monitor", std::chrono::milliseconds(0), std::move(round),
      [state, renderer_id] { transport::runtime_of(*state).volume_monitors.unregister_monitor(renderer_id); });
  monitors.hold(renderer_id, std::move(handle));
}

}  // namespace corvane::raat

namespace corvane::upnp::upnp_volume_monitor {
namespace {

using namespace std::chrono_literals;
using Round = std::optional<std::chrono::milliseconds>;

constexpr std::string_view kVolumeMonitorsTarget = "corvane_connector_core::volume_monitor";
constexpr std::uint32_t kMaxFailures = 15;
constexpr std::chrono::milliseconds kUpnpPollPeriod = 5s;

struct Published {
  std::optional<std::uint8_t> last;

  // True when `volume` is to be sent.
  bool changed_to(std::uint8_t volume) {
    if (last == volume) return false;
    last = volume;
    return true;
  }
};

raat::MonitorRound upnp_body(const MonitoredRenderer& renderer, const SharedEmitter& emitter,
                             const SharedState& state, transport::TransportAreas& transport) {
  const std::string host = soap::device_ip_from_url(renderer.volume_url);
  const std::chrono::milliseconds period = timing_overrides::timing_overrides().upnp_volume_poll.value_or(kUpnpPollPeriod);
  CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[UPnP-poll] starting monitor for {}", renderer.id);
  auto published = std::make_shared<Published>();
  auto failures = std::make_shared<std::uint32_t>(0);
  return [id = renderer.id, url = renderer.volume_url, host, emitter, state, &transport, published, failures,
          period](const transport_tasks::TaskHandle&) -> Round {
    const auto disabled = [&] {
      if (!soap::is_get_volume_polling_disabled(soap::get_volume_records_of(*state), host)) return false;
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[UPnP-poll] GetVolume disabled for {}, stopping monitor", id);
      return true;
    };
    if (disabled()) return std::nullopt;
    auto read = soap::get_upnp_volume(soap::get_volume_records_of(*state), url);
    if (!read) {
      if (disabled()) return std::nullopt;
      if (++*failures >= kMaxFailures) {
        CORVANE_LOG_WARN(kVolumeMonitorsTarget, "[UPnP-poll] {} failed {} times \u2014 stopping monitor", id, *failures);
        return std::nullopt;
      }
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[UPnP-poll] GetVolume failed for {}: {}", id, read.error().message);
      return period;
    }
    *failures = 0;
    published->last = volume_fixed_after_set::maybe_emit_upnp_polled_volume(
        transport::runtime_of(*state).last_upnp_volumes, id, *read, published->last,
        [&emitter](std::string_view renderer_id, std::uint8_t volume) {
          if (emitter) emitter->emit_volume_changed(renderer_id, volume);
        });
    // A renderer that reads a real volume again is no fixed-volume renderer after all.
    if (*read > 0) {
      volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(transport, state, id, false,
                                                                           volume_fixed_after_set::kNonZeroReadReason);
    }
    return period;
  };
}

bool player_still_listed(app_state_lock::AppStateLock& state, const std::string& id) {
  auto locked = state.lock();
  return locked && locked.value()->renderers.contains(id);
}

raat::MonitorRound raat_body(const MonitoredRenderer& renderer, const SharedEmitter& emitter, const SharedState& state,
                             raat::RaatControl* raat) {
  const std::uint16_t port = *renderer.raat_port;
  CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[RAAT-poll] starting monitor for {} ({}:{})", renderer.id, renderer.ip, port);
  auto published = std::make_shared<Published>();
  auto failures = std::make_shared<std::uint32_t>(0);
  return [id = renderer.id, host = renderer.ip, port, emitter, state, raat, published,
          failures](const transport_tasks::TaskHandle&) -> Round {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now >= 0 && transport::runtime_of(*state).volume_monitors.volume_set_active(static_cast<std::uint64_t>(now))) {
      return 500ms;
    }
    auto read = raat ? raat->raat_get_volume(raat_code_signing::records_of(*state), host, port)
                     : Result<std::uint8_t>(fail(std::string(raat::kRaatControlUnavailable)));
    if (!read) {
      ++*failures;
      if (*failures > kMaxFailures - 1) {
        CORVANE_LOG_WARN(kVolumeMonitorsTarget, "[RAAT-poll] {} failed {} times in a row \u2014 stopping monitor", id, *failures);
        CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[RAAT-poll] monitor stopped for {}", id);
        return std::nullopt;
      }
      const auto backoff = std::min<std::chrono::milliseconds>(5s * (1u << std::min<std::uint32_t>(*failures, 4)), 30s);
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[RAAT-poll] get_volume failed for {} (attempt {}/{}): {} \u2014 backoff {}ms", id,
                        *failures, kMaxFailures, read.error().message, backoff.count());
      return backoff;
    }
    if (*failures > 0) CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[RAAT-poll] {} recovered after {} failures", id, *failures);
    *failures = 0;
    if (published->changed_to(*read)) {
      CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[RAAT-poll] volume for {}: {}", id, *read);
      if (emitter) emitter->emit_volume_changed(id, *read);
    }
    return 5s;
  };
}

}  // namespace

raat::MonitorRound bluesound_body(const MonitoredRenderer& renderer, const SharedEmitter& emitter,
                                  const SharedState& state, bluesound::BluosControl* bluos) {
  auto published = std::make_shared<Published>();
  return [id = renderer.id, host = renderer.ip, emitter, state, bluos,
          published](const transport_tasks::TaskHandle&) -> Round {
    // A player the health check removed is polled no more; found again, it gets a new monitor.
    if (!player_still_listed(*state, id)) {
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[Bluesound-poll] {} is no longer listed, stopping monitor", id);
      return std::nullopt;
    }
    auto read = bluos ? bluos->bluos_status_volume(host, 3s)
                      : Result<std::optional<std::uint8_t>>(fail(std::string(transport::kBluosUnavailable)));
    if (read && !*read) read = fail(fmt::format("No <volume> tag in /Status for {}", host));
    if (!read) {
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[Bluesound-poll] get_volume failed for {}: {}", id, read.error().message);
      return 2s;
    }
    const std::uint8_t volume = std::min<std::uint8_t>(**read, 100);
    if (published->changed_to(volume)) {
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[Bluesound-poll] volume for {}: {}", id, volume);
      if (emitter) emitter->emit_volume_changed(id, volume);
    }
    return 2s;
  };
}

namespace {

raat::MonitorRound kef_body(const MonitoredRenderer& renderer, const SharedEmitter& emitter, const SharedState& state,
                            kef_w2_volume::KefVolumeClient* kef) {
  CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[KEF-poll] starting native volume monitor for {}", renderer.id);
  auto published = std::make_shared<Published>();
  return [id = renderer.id, host = renderer.ip, emitter, state, kef,
          published](const transport_tasks::TaskHandle&) -> Round {
    auto& failures = transport::runtime_of(*state).kef_native_failures;
    if (kef_w2_volume::native_fallback_active(failures, id)) {
      CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[KEF-poll] native fallback active for {}, stopping monitor", id);
      return std::nullopt;
    }
    auto read = kef ? kef->kef_get_volume(host) : Result<std::uint8_t>(fail(std::string(kef_w2_volume::kKefNativeUnavailable)));
    if (read) {
      kef_w2_volume::record_native_success(failures, id);
      const std::uint8_t volume = std::min<std::uint8_t>(*read, 100);
      if (published->changed_to(volume)) {
        CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[KEF-poll] volume for {}: {}", id, volume);
        if (emitter) emitter->emit_volume_changed(id, volume);
      }
      return 2s;
    }
    CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[KEF-poll] get_volume failed for {}: {}", id, read.error().message);
    if (kef_w2_volume::record_native_failure(failures, id)) {
      CORVANE_LOG_INFO(kVolumeMonitorsTarget, "[KEF-poll] {} consecutive native failures \u2014 falling back to UPnP/RAAT volume",
                       kef_w2_volume::kFallbackThreshold);
      return std::nullopt;
    }
    return 2s;
  };
}

}  // namespace

void spawn_renderer_volume_monitor(const MonitoredRenderer& renderer, const SharedEmitter& emitter,
                                   const SharedState& state, transport::TransportAreas& transport) {
  if (renderer.fixed_volume) return;
  if (renderer_capabilities::renderer_playback_hints::renderer_skips_volume_poll(renderer.profile)) {
    CORVANE_LOG_DEBUG(kVolumeMonitorsTarget, "[UPnP-poll] skipping GetVolume monitor for {} (volume unavailable via UPnP)",
                      renderer.id);
    return;
  }
  if (renderer.profile.has(device_profile::DeviceFlag::is_kef_w2_platform) &&
      !kef_w2_volume::native_fallback_active(transport::runtime_of(*state).kef_native_failures, renderer.id)) {
    raat::spawn_volume_monitor(state, transport.task_runtime(), renderer.id, "KEF",
                               kef_body(renderer, emitter, state, transport.kef()));
    return;
  }
  if (renderer.raat_port && *renderer.raat_port != 0) {
    raat::spawn_volume_monitor(state, transport.task_runtime(), renderer.id, "RAAT",
                               raat_body(renderer, emitter, state, transport.raat()));
    return;
  }
  if (!renderer.volume_url.empty()) {
    raat::spawn_volume_monitor(state, transport.task_runtime(), renderer.id, "UPnP",
                               upnp_body(renderer, emitter, state, transport));
  }
}

}  // namespace corvane::upnp::upnp_volume_monitor

namespace corvane::bluesound {

void start_volume_monitor(const std::string& renderer_id, const std::string& ip,
                          const upnp::upnp_volume_monitor::SharedEmitter& emitter,
                          const upnp::upnp_volume_monitor::SharedState& state, transport::TransportAreas& transport) {
  upnp::upnp_volume_monitor::MonitoredRenderer renderer;
  renderer.id = renderer_id;
  renderer.ip = ip;
  raat::spawn_volume_monitor(state, transport.task_runtime(), renderer_id, "Bluesound",
                             upnp::upnp_volume_monitor::bluesound_body(renderer, emitter, state, transport.bluos()));
}

}  // namespace corvane::bluesound
