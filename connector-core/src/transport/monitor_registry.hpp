#pragma once
// The watchers of the playing track, one abort handle each: transport monitors of network
// renderers (at most one runs at a time) and exclusive evidence monitors of the computer's own
// output. Entries are keyed by renderer id and the monitor's generation, so a monitor that
// ends by itself removes its own entry and never a newer one. The count of monitors that keep
// the computer awake (not those whose renderer is paused) feeds the power assertion through
// the transport listener. Each state's transport runtime holds its own registry.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "renderers/upnp/play_wire.hpp"
#include "state/timing_overrides.hpp"
#include "transport/transport_monitor.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::transport {
class MonitorPower;
class TransportAreas;
}  // namespace corvane::transport

namespace corvane::commands {

// Tests and benches: the wire each new monitor polls over (given the monitor's cancellation),
// and its cycle length.
using MonitorWireFactory = std::function<play_wire::PlayWire(const play_wire::Cancellation&)>;

struct MonitorRegistry {
  struct Entry {
    transport_tasks::TaskHandle task;
    bool holds_power = true;
  };

  std::mutex transport_mutex;
  std::map<std::string, Entry, std::less<>> transport;  // guarded by transport_mutex
  // The power part of the transport side the monitors were started on (null where the program
  // has none), told the count whenever an entry comes or goes: an entry exists only once a
  // start has set it.
  transport::MonitorPower* power = nullptr;  // guarded by transport_mutex
  // The inputs each renderer's monitor was last started with, for a resume.
  std::map<std::string, TransportMonitorInputs, std::less<>> last_inputs;  // guarded by transport_mutex
  std::mutex evidence_mutex;
  std::map<std::string, transport_tasks::TaskHandle, std::less<>> evidence;  // guarded by evidence_mutex
  std::mutex wire_mutex;
  MonitorWireFactory wire_factory;  // guarded by wire_mutex
  std::chrono::milliseconds cycle = monitor_timings().cycle;  // guarded by wire_mutex
};

// The starts run the monitors on `areas`, the transport side of the program that owns `state`.
void start_transport_monitor(transport::TransportAreas& areas, const SharedState& state,
                             const TransportMonitorInputs& inputs);
// Ends the renderer's transport and evidence monitors.
void abort_transport_monitor(const SharedState& state, std::string_view renderer_id);
// Ends every watcher of both kinds.
void abort_all_transport_monitors(const SharedState& state, std::string_view reason);
// The local-file road: replaces every monitor by one for the renderer (none without a control
// URL) and starts its track's wall clock.
void arm_transport_monitor_for_renderer(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                                        std::uint32_t duration_secs, std::string_view reason);
// After a resume: the renderer's last monitor started again, its track clock kept; nothing
// for a renderer that never had one.
void rearm_transport_monitor(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id, std::string_view reason);

void start_exclusive_evidence_monitor(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                                      std::uint32_t duration_secs);
void abort_all_exclusive_evidence_monitors(const SharedState& state, std::string_view reason);
// The exclusive output stopped by the engine's own command rather than a renderer's stop: an
// evidence monitor reads the stopped engine as alive and would never end, so each one ends here
// as a transport stop ends it (a user stop, then its renderer's listening report).
void end_exclusive_evidence_monitors_after_stop(transport::TransportAreas& areas, const SharedState& state);

// Transport monitors holding the computer awake.
std::uint32_t native_network_monitors(const SharedState& state);
std::size_t registered_transport_monitors(const SharedState& state);
bool transport_monitor_registered(const SharedState& state, std::string_view renderer_id);

void set_monitor_wire_factory(const SharedState& state, MonitorWireFactory factory,
                              std::chrono::milliseconds cycle = kMonitorCycle);

}  // namespace corvane::commands
