#pragma once
// One background poll of each renderer's volume, sending "volume-changed" whenever the value
// read differs from the last one sent. At most one monitor per renderer id, whatever family it
// polls: starting one cancels the monitor held for that id. Families: RAAT (back-off on
// failure), UPnP RenderingControl, BluOS /Status, KEF W2 native.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/device_profile.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::events {
class CorvaneEventEmitter;
}
namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::bluesound {
class BluosControl;
}

namespace corvane::raat {

// One round of a monitor body: the delay before the next round, or nothing to stop.
using MonitorRound = std::function<std::optional<std::chrono::milliseconds>(const transport_tasks::TaskHandle&)>;

// The volume monitors of one program by renderer id, held by its transport runtime
// (`TransportRuntime::volume_monitors`). Safe from any thread.
class VolumeMonitors {
 public:
  // False when a monitor already holds the id.
  bool register_monitor(const std::string& renderer_id);
  // The id's registration and its task's handle go.
  void unregister_monitor(const std::string& renderer_id);
  bool monitor_active(const std::string& renderer_id);
  std::size_t active_count();
  // Aborts the task held for the id and drops its registration; false when none was held.
  bool cancel(const std::string& renderer_id);
  // The task now held for the id.
  void hold(const std::string& renderer_id, transport_tasks::TaskHandle handle);
  // A user is setting the volume: the RAAT monitors hold back until 3000 ms from now, as every
  // set-volume road marks it.
  void mark_volume_set_active();
  // Whether the RAAT monitors hold back at `now_unix_ms`.
  bool volume_set_active(std::uint64_t now_unix_ms) const;

 private:
  // Unix time in milliseconds until which the RAAT monitors hold back; 0 for none.
  std::atomic<std::uint64_t> volume_set_active_until_{0};
  std::mutex handles_mutex_;
  std::map<std::string, transport_tasks::TaskHandle, std::less<>> abort_handles_;  // guarded by handles_mutex_
  std::mutex active_mutex_;
  std::set<std::string, std::less<>> active_;  // guarded by active_mutex_
};

// Cancels the monitor `state`'s runtime holds for the id, then starts `body` on `tasks`, the
// program's transport task runtime (registered first; a duplicate registration ends it at
// once). The task holds `state` (not null), which keeps `tasks`' owner alive.
void spawn_volume_monitor(const std::shared_ptr<app_state_lock::AppStateLock>& state, transport_tasks::TaskRuntime& tasks,
                          const std::string& renderer_id, std::string_view family, MonitorRound body);

}  // namespace corvane::raat

namespace corvane::upnp::upnp_volume_monitor {

struct MonitoredRenderer {
  std::string id;
  std::string ip;
  std::optional<std::uint16_t> raat_port;
  std::string volume_url;
  bool fixed_volume = false;
  std::string name;
  std::string manufacturer;
  std::string model;
  // The record's device profile: whether its volume is polled at all, and by the KEF road.
  device_profile::DeviceProfile profile;
};

using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;
using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// Picks the family and starts its monitor on `transport`, the program's transport side (its
// clients read the volume, its task runtime runs the rounds); nothing for a fixed-volume
// renderer or one whose volume is unavailable. `state` (not null) holds what the monitors
// remember between rounds, and a non-zero read clears its fixed-volume mark.
void spawn_renderer_volume_monitor(const MonitoredRenderer& renderer, const SharedEmitter& emitter,
                                   const SharedState& state, transport::TransportAreas& transport);

// The BluOS family's round (used by bluesound::start_volume_monitor): reads the player through
// `bluos` (nothing: every round fails as "not available yet"), and ends once `state`'s renderer
// map no longer holds the player.
raat::MonitorRound bluesound_body(const MonitoredRenderer& renderer, const SharedEmitter& emitter,
                                  const SharedState& state, bluesound::BluosControl* bluos);

}  // namespace corvane::upnp::upnp_volume_monitor

namespace corvane::bluesound {

// The BluOS player's /Status volume every 2 s while the renderer map lists the player (the
// BluOS discovery starts it for each player it adds; a new one for the id ends the one before).
void start_volume_monitor(const std::string& renderer_id, const std::string& ip,
                          const upnp::upnp_volume_monitor::SharedEmitter& emitter,
                          const upnp::upnp_volume_monitor::SharedState& state, transport::TransportAreas& transport);

}  // namespace corvane::bluesound
