#pragma once
// The two loops that decide when a registered renderer is gone: UPnP and OpenHome renderers
// by their description URL every 30 seconds (a failing one every 10 seconds, so that its third
// failure, which removes it, comes within 30 seconds of its first; one that stopped answering
// its transport monitor at once, see probe_requests.hpp), RAAT and BluOS devices by
// HTTP on port 80 (SOOD as the second chance) every 120 seconds. Both ride out short outages, leave renderers in
// rediscovery back-off alone, hold the maker's own devices through an unseen grace, and put
// a removed renderer back as soon as it answers again (a UPnP one that hangs always has a
// request of ours waiting, so it is back the moment it runs). Each device keeps its own interval and
// the probes of different devices run side by side, so a silent device delays no other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/result.hpp"
#include "common/time.hpp"
#include "model/renderer.hpp"
#include "discovery/renderer_probes.hpp"
#include "upnp/unicast_msearch.hpp"

namespace corvane::discovery_stability {
class DiscoveryStability;
}
namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}
namespace corvane::runtime {
class BackgroundTasks;
}

namespace corvane::keepalive {

class ProbeRequests;
class UnicastRescueTally;

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;

inline constexpr std::chrono::seconds kUpnpInterval{30};
inline constexpr std::uint8_t kUpnpFailuresToRemove = 3;
inline constexpr std::chrono::seconds kLegacyInterval{120};
inline constexpr std::uint8_t kRescueEvictAfter = 2;
inline constexpr std::uint8_t kWithheldFailureCount = 2;

// The UPnP loop's interval: kUpnpInterval, or the process's override.
std::chrono::milliseconds upnp_interval();

// A renderer as it stood in the registry when a loop removed it; re-added as it was, with
// the location and endpoints of a fresher description when the probe that found it back
// fetched one.
struct RemovedRenderer {
  renderer::Renderer renderer;
};

// The transport's side of the active renderer, as the application wires it in.
struct ActivePlayback {
  // Whether a transport monitor watches the renderer's playback; such a monitor ends the
  // playback itself once the renderer stops answering it.
  std::function<bool(std::string_view id)> is_watched;
  // Ends the playback of a renderer that answers nothing, at its first failed probe: its
  // monitor stops, the page hears the transport stopped, and it is no longer the active
  // renderer.
  std::function<void(std::string_view id)> end_unanswered;
};

// How the loops ask a device whether it is still there. Each call may block for seconds;
// calls for different devices run side by side.
struct SupervisionProbes {
  // Success when the description URL answers; else the error, whose text gives the kind.
  std::function<Status(const std::string& location)> location_answers;
  // The same for a removed renderer that hangs (it took the connection and answered nothing),
  // waiting up to `limit` or until `stop`: the request stands in its queue, and it answers as
  // soon as it runs again.
  std::function<Status(const std::string& location, std::chrono::milliseconds limit, const std::stop_token& stop)>
      location_answers_when_back;
  // The description that the device at `ip` serves now, asked for renderer `id`; its
  // location may differ from the recorded one.
  std::function<Result<renderer::Renderer>(const std::string& ip, const std::string& id)> unicast_rescue;
  std::function<Status(const std::string& ip)> http_answers;
  std::function<bool(const std::string& ip)> sood_answers;
  ActivePlayback active_playback;
};

// What one probe of a device found.
struct ProbeAnswer {
  bool alive = false;
  // Alive by the second chance only (unicast rescue, SOOD).
  bool rescued = false;
  // The renderer's own description as the unicast rescue just fetched it.
  std::optional<renderer::Renderer> fresh;
  // Why it is not alive: the first probe's error text.
  std::string failure;
};

struct SupervisionTiming {
  // Per device, from the end of one probe to the start of the next; a device's first probe
  // comes one interval after the loop first saw it.
  std::chrono::milliseconds interval;
  // Devices probed at the same time, each on a thread of the loop's own: the two loops and
  // their probe threads stay within discovery's thread budget.
  std::size_t parallel_probes = 4;
};

// The real probes over the network. `services` are what the unicast rescue's description
// fetch asks (the same the discovery cycle is given).
SupervisionProbes network_probes(const SharedState& state, const upnp::RendererProbes& services,
                                 const upnp::UnicastSearchTiming& rescue_search = {}, ActivePlayback playback = {});

// UPnP and OpenHome renderers, by their description URL.
class UpnpKeepalive {
 public:
  UpnpKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                const time::Clock& clock = time::system_clock(), SupervisionTiming timing = {kUpnpInterval});

  // Probes every supervised and every removed renderer once, side by side, then decides in
  // registry order (re-adding last).
  void run_pass();
  // Supervises until `stop` is requested, each renderer on its own schedule.
  void run(const std::stop_token& stop);

  std::uint8_t failure_count(std::string_view id) const;
  bool holds_removed(std::string_view id) const;

 private:
  ProbeAnswer probe(const renderer::Renderer& record) const;
  ProbeAnswer await_answer(const renderer::Renderer& record, const std::stop_token& stop) const;
  bool is_left_alone(const renderer::Renderer& row) const;
  void apply(const renderer::Renderer& row, const ProbeAnswer& answer);
  void apply_readd(const std::string& id, const ProbeAnswer& answer);
  void adopt_fresh_description(const renderer::Renderer& row, const renderer::Renderer& fresh);
  bool is_active_renderer(std::string_view id) const;
  bool is_watched_playback(std::string_view id) const;
  void remove_from_registry(const std::string& id);
  void emit_list() const;

  SharedEmitter emitter_;
  SharedState state_;
  discovery_stability::DiscoveryStability& stability_;
  UnicastRescueTally& rescue_tally_;
  ProbeRequests& requests_;
  SupervisionProbes probes_;
  const time::Clock& clock_;
  SupervisionTiming timing_;
  std::unordered_map<std::string, std::uint8_t> failures_;
  std::map<std::string, RemovedRenderer> removed_;
  // The removed renderers whose last probe found them hanging: each is asked again as soon
  // as that probe ends, so that a request of ours waits in its queue whenever it runs again.
  std::unordered_set<std::string> hanging_;
};

// RAAT and BluOS devices, by HTTP on port 80 and then SOOD.
class LegacyKeepalive {
 public:
  LegacyKeepalive(SharedEmitter emitter, SharedState state, SupervisionProbes probes,
                  const time::Clock& clock = time::system_clock(), SupervisionTiming timing = {kLegacyInterval});

  void run_pass();
  void run(const std::stop_token& stop);

  bool holds_removed_at(std::string_view ip) const;

 private:
  ProbeAnswer probe(const std::string& ip) const;
  void apply(const renderer::Renderer& row, const ProbeAnswer& answer);
  void apply_readd(const std::string& ip, const ProbeAnswer& answer);
  void emit_list() const;

  SharedEmitter emitter_;
  SharedState state_;
  discovery_stability::DiscoveryStability& stability_;
  UnicastRescueTally& rescue_tally_;
  SupervisionProbes probes_;
  const time::Clock& clock_;
  SupervisionTiming timing_;
  std::map<std::string, RemovedRenderer> removed_;
};

// Logs the start line and runs the two loops on threads `tasks` owns: UPnP on "keepalive-upnp",
// RAAT/BluOS on "keepalive". The probes block, so the loops stay off the async runtime's
// workers; they end when `tasks` asks them to stop (after the probes in flight have answered).
void start(runtime::BackgroundTasks& tasks, SharedEmitter emitter, SharedState state, upnp::RendererProbes services,
           ActivePlayback playback);
// The loops themselves, until `stop` is requested.
void run_upnp_keepalive(const std::stop_token& stop, SharedEmitter emitter, SharedState state,
                        upnp::RendererProbes services, ActivePlayback playback);
void run_legacy_network(const std::stop_token& stop, SharedEmitter emitter, SharedState state,
                        upnp::RendererProbes services);

}  // namespace corvane::keepalive
