#include "transport/monitor_registry.hpp"

#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"
#include "transport/exclusive_evidence_monitor.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kMonitorRegistryTarget = "corvane_connector_core::commands";

using Registry = MonitorRegistry;
using WeakState = std::weak_ptr<app_state_lock::AppStateLock>;

Registry& registry(const app_state_lock::AppStateLock& state) { return transport::runtime_of(state).monitors; }

std::uint32_t holding_power_locked(const Registry& reg) {
  std::uint32_t holding = 0;
  for (const auto& [id, entry] : reg.transport) holding += entry.holds_power ? 1 : 0;
  return holding;
}

// Call with transport_mutex held.
void sync_power_locked(const Registry& reg) {
  if (reg.power) reg.power->sync_power_assertion(holding_power_locked(reg));
}

void set_holds_power(const app_state_lock::AppStateLock& state, std::string_view renderer_id,
                     std::uint64_t generation, bool holds) {
  auto& reg = registry(state);
  std::lock_guard lock(reg.transport_mutex);
  const auto found = reg.transport.find(renderer_id);
  if (found == reg.transport.end() || found->second.task.id() != generation || found->second.holds_power == holds) {
    return;
  }
  found->second.holds_power = holds;
  sync_power_locked(reg);
}

void remove_own_entry(const app_state_lock::AppStateLock& state, std::string_view renderer_id,
                      std::uint64_t generation) {
  auto& reg = registry(state);
  std::lock_guard lock(reg.transport_mutex);
  const auto found = reg.transport.find(renderer_id);
  if (found == reg.transport.end() || found->second.task.id() != generation) return;
  reg.transport.erase(found);
  sync_power_locked(reg);
}

std::pair<MonitorWireFactory, std::chrono::milliseconds> wire_setup(const app_state_lock::AppStateLock& state) {
  auto& reg = registry(state);
  std::lock_guard lock(reg.wire_mutex);
  return {reg.wire_factory, reg.cycle};
}

}  // namespace

void set_monitor_wire_factory(const SharedState& state, MonitorWireFactory factory, std::chrono::milliseconds cycle) {
  auto& reg = registry(*state);
  std::lock_guard lock(reg.wire_mutex);
  reg.wire_factory = std::move(factory);
  reg.cycle = cycle;
}

void start_transport_monitor(transport::TransportAreas& areas, const SharedState& state,
                             const TransportMonitorInputs& inputs) {
  abort_all_transport_monitors(state, "new active: " + inputs.renderer_id);
  const auto [factory, cycle] = wire_setup(*state);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto cancellation = std::make_shared<CancellationToken>();
  auto wire = play_wire::with_program_clients(factory ? factory(cancellation) : play_wire::PlayWire::real(cancellation), *state);
  auto monitor = std::make_shared<TransportMonitor>(
      areas, state, inputs, std::move(wire), [weak = WeakState(state), id = inputs.renderer_id, generation](bool holds) {
        if (const auto owner = weak.lock()) set_holds_power(*owner, id, generation->load(), holds);
      });
  monitor->start();
  auto task = areas.task_runtime().spawn_stepped(
      "transport monitor", cycle,
      [monitor, period = cycle](const transport_tasks::TaskHandle&) -> std::optional<std::chrono::milliseconds> {
        if (monitor->cycle() == TransportMonitor::Next::Continue) return period;
        return std::nullopt;
      },
      [monitor, weak = WeakState(state), id = inputs.renderer_id, generation] {
        if (const auto owner = weak.lock()) remove_own_entry(*owner, id, generation->load());
        monitor->finish();
      });
  generation->store(task.id());
  // The task's abort interrupts the exchange in progress on the monitor's wire, which was
  // built before the task.
  task.cancellation()->add_waker([cancellation] { cancellation->cancel(); });
  auto& reg = registry(*state);
  std::lock_guard lock(reg.transport_mutex);
  reg.transport.insert_or_assign(inputs.renderer_id, Registry::Entry{std::move(task), true});
  reg.last_inputs.insert_or_assign(inputs.renderer_id, inputs);
  reg.power = areas.power();
  sync_power_locked(reg);
}

void abort_transport_monitor(const SharedState& state, std::string_view renderer_id) {
  auto& reg = registry(*state);
  {
    std::lock_guard lock(reg.evidence_mutex);
    if (const auto found = reg.evidence.find(renderer_id); found != reg.evidence.end()) {
      found->second.abort();
      reg.evidence.erase(found);
    }
  }
  std::lock_guard lock(reg.transport_mutex);
  const auto found = reg.transport.find(renderer_id);
  if (found == reg.transport.end()) return;
  CORVANE_LOG_INFO(kMonitorRegistryTarget, "Aborting transport monitor for {}", renderer_id);
  found->second.task.abort();
  reg.transport.erase(found);
  sync_power_locked(reg);
}

void abort_all_transport_monitors(const SharedState& state, std::string_view reason) {
  abort_all_exclusive_evidence_monitors(state, reason);
  auto& reg = registry(*state);
  std::lock_guard lock(reg.transport_mutex);
  if (reg.transport.empty()) return;
  for (auto& [id, entry] : reg.transport) {
    CORVANE_LOG_INFO(kMonitorRegistryTarget, "Aborting transport monitor for {} ({})", id, reason);
    entry.task.abort();
  }
  reg.transport.clear();
  sync_power_locked(reg);
}

void arm_transport_monitor_for_renderer(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                                        std::uint32_t duration_secs, std::string_view reason) {
  abort_all_transport_monitors(state, reason);
  TransportMonitorInputs inputs;
  inputs.renderer_id = std::string(renderer_id);
  inputs.duration_secs = duration_secs;
  if (auto locked = state->lock()) {
    const auto& renderers = (*locked)->renderers;
    if (const auto found = renderers.find(inputs.renderer_id); found != renderers.end()) {
      inputs.control_url = found->second.control_url;
      inputs.timer_mode = renderer_capabilities::renderer_playback_hints::renderer_skips_transport_info_poll(
          corvane::renderer::device_profile_of(found->second), found->second.transport_type);
      inputs.setnext_gapless = found->second.gapless_enabled && found->second.avt_supports_set_next;
    }
  }
  if (inputs.control_url.empty()) {
    CORVANE_LOG_WARN(kMonitorRegistryTarget, "[TransportMonitor] {} skipped after {} \u2014 no control URL", renderer_id, reason);
    return;
  }
  if (inputs.timer_mode && duration_secs == 0) {
    CORVANE_LOG_INFO(kMonitorRegistryTarget,
                     "[TransportMonitor] {} duration unknown after {} \u2014 no timer track-end; frontend wall-clock "
                     "fallback",
                     renderer_id, reason);
  }
  start_transport_monitor(areas, state, inputs);
  transport_events::mark_track_wall_start(areas, renderer_id);
  transport_events::clear_track_end_session(areas, renderer_id);
}

void rearm_transport_monitor(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id, std::string_view reason) {
  std::optional<TransportMonitorInputs> inputs;
  {
    auto& reg = registry(*state);
    std::lock_guard lock(reg.transport_mutex);
    if (const auto found = reg.last_inputs.find(renderer_id); found != reg.last_inputs.end()) inputs = found->second;
  }
  if (!inputs) return;
  CORVANE_LOG_INFO(kMonitorRegistryTarget, "[TransportMonitor] {} re-armed after {}", renderer_id, reason);
  start_transport_monitor(areas, state, *inputs);
}

void start_exclusive_evidence_monitor(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                                      std::uint32_t duration_secs) {
  abort_all_exclusive_evidence_monitors(state, "new exclusive session");
  const auto cycle = wire_setup(*state).second;
  auto monitor = std::make_shared<ExclusiveEvidenceMonitor>(areas, state, std::string(renderer_id), duration_secs);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto task = areas.task_runtime().spawn_stepped(
      "exclusive evidence monitor", cycle,
      [monitor, cycle](const transport_tasks::TaskHandle&) -> std::optional<std::chrono::milliseconds> {
        if (monitor->cycle() == ExclusiveEvidenceMonitor::Next::Continue) return cycle;
        return std::nullopt;
      },
      [monitor, weak = WeakState(state), id = std::string(renderer_id), generation] {
        if (const auto owner = weak.lock()) {
          auto& reg = registry(*owner);
          std::lock_guard lock(reg.evidence_mutex);
          if (const auto found = reg.evidence.find(id);
              found != reg.evidence.end() && found->second.id() == generation->load()) {
            reg.evidence.erase(found);
          }
        }
        monitor->finish();
      });
  generation->store(task.id());
  auto& reg = registry(*state);
  std::lock_guard lock(reg.evidence_mutex);
  reg.evidence.insert_or_assign(std::string(renderer_id), std::move(task));
}

void abort_all_exclusive_evidence_monitors(const SharedState& state, std::string_view reason) {
  auto& reg = registry(*state);
  std::lock_guard lock(reg.evidence_mutex);
  if (reg.evidence.empty()) return;
  const std::size_t count = reg.evidence.size();
  for (auto& [id, task] : reg.evidence) {
    CORVANE_LOG_INFO(kMonitorRegistryTarget, "Aborting exclusive evidence monitor for {} ({})", id, reason);
    task.abort();
  }
  reg.evidence.clear();
  CORVANE_LOG_DEBUG(kMonitorRegistryTarget, "[ExclusiveEvidence] cleared {} monitor(s): {}", count, reason);
}

void end_exclusive_evidence_monitors_after_stop(transport::TransportAreas& areas, const SharedState& state) {
  std::vector<std::string> ended;
  {
    auto& reg = registry(*state);
    std::lock_guard lock(reg.evidence_mutex);
    for (auto& [id, task] : reg.evidence) {
      CORVANE_LOG_INFO(kMonitorRegistryTarget, "Aborting exclusive evidence monitor for {} (exclusive stop)", id);
      task.abort();
      ended.push_back(id);
    }
    reg.evidence.clear();
  }
  for (const auto& id : ended) {
    transport_events::mark_user_transport_stop(areas, id);
    transport::flush_listening_report(areas, state, id);
  }
}

std::uint32_t native_network_monitors(const SharedState& state) {
  auto& reg = registry(*state);
  std::lock_guard lock(reg.transport_mutex);
  return holding_power_locked(reg);
}

std::size_t registered_transport_monitors(const SharedState& state) {
  auto& reg = registry(*state);
  std::lock_guard lock(reg.transport_mutex);
  return reg.transport.size();
}

bool transport_monitor_registered(const SharedState& state, std::string_view renderer_id) {
  auto& reg = registry(*state);
  std::lock_guard lock(reg.transport_mutex);
  return reg.transport.find(renderer_id) != reg.transport.end();
}

}  // namespace corvane::commands
