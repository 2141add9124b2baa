#include "transport/volume_commands.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"
#include "renderers/renderer_driver.hpp"
#include "model/renderer_profile.hpp"
#include "registry/raat_code_signing.hpp"
#include "state/app_state_lock.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_failure_backoff.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/transport_tasks.hpp"
#include "transport/volume_fixed_after_set.hpp"
#include "transport/volume_monitors.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kVolumeCommandsTarget = "corvane_connector_core::commands";
constexpr std::string_view kGetVolume = "get_volume";

namespace gate = transport_poll_gate;

Result<std::uint8_t> give_up(const SharedState& state, std::string_view renderer_id, std::string reason) {
  auto& poll_gate = transport::runtime_of(*state).poll_gate;
  poll_gate.mark_backoff(kGetVolume, renderer_id);
  poll_gate.emit_poll_failed_once(kGetVolume, renderer_id, reason);
  return fail(std::move(reason));
}

// What a volume driver notes above the renderers, for one renderer of the program that owns
// `state`.
class CommandVolumeRoads final : public renderer_driver::VolumeRoads {
 public:
  CommandVolumeRoads(transport::TransportAreas& areas, const SharedState& state, const play_wire::PlayWire& wire,
                     const std::string& renderer_id)
      : areas_(areas), state_(state), wire_(wire), renderer_id_(renderer_id) {}

  void note_raat_port(std::optional<std::uint16_t> port, bool probed) override {
    auto locked = state_->lock();
    if (!locked) return;
    const auto found = (*locked)->renderers.find(renderer_id_);
    if (found == (*locked)->renderers.end()) return;
    found->second.raat_port = port;
    if (probed) found->second.raat_probed = true;
  }
  void note_native_volume() override {
    volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(areas_, state_, renderer_id_, false,
                                                                         "kef_w2_native_volume");
  }
  void note_nonzero_read() override {
    volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(areas_, state_, renderer_id_, false,
                                                                         volume_fixed_after_set::kNonZeroReadReason);
  }
  Status set_rendering_control_volume(const std::string& url, std::uint8_t volume) override {
    return volume_fixed_after_set::upnp_set_volume_soap(areas_, state_, wire_, renderer_id_, url, volume);
  }

 private:
  transport::TransportAreas& areas_;
  const SharedState& state_;
  const play_wire::PlayWire& wire_;
  const std::string& renderer_id_;
};

// `wire` holding the program's renderer clients (unless it holds a table already), with the
// renderer's own service clients built for the URLs its record holds.
play_wire::PlayWire wire_with_clients_of(const SharedState& state, const play_wire::PlayWire& wire,
                                         const renderer::Renderer& renderer) {
  renderer_clients::renderer_clients_of(*state)->keep_services_of(renderer);
  return play_wire::with_program_clients(wire, *state);
}

renderer_driver::VolumeCall volume_call_of(transport::TransportAreas& areas, const SharedState& state,
                                           const play_wire::PlayWire& wire, const renderer::Renderer& renderer,
                                           CommandVolumeRoads& roads) {
  auto& runtime = transport::runtime_of(*state);
  return renderer_driver::VolumeCall{renderer,
                                     wire,
                                     roads,
                                     runtime.kef_native_failures,
                                     runtime.volume_commands.raat,
                                     raat_code_signing::records_of(*state),
                                     areas.bluos(),
                                     areas.kef(),
                                     areas.raat()};
}

void run_coalesced(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                   std::uint64_t own_task) {
  auto& c = transport::runtime_of(*state).volume_commands.coalescing;
  std::optional<std::uint8_t> target;
  {
    std::lock_guard lock(c.targets_mutex);
    if (const auto found = c.targets.find(renderer_id); found != c.targets.end()) {
      target = found->second;
      c.targets.erase(found);
    }
  }
  {
    std::lock_guard lock(c.pending_mutex);
    // Only this task's own entry: a newer request's handle must stay cancellable.
    if (const auto found = c.pending.find(renderer_id); found != c.pending.end() && found->second.id() == own_task) {
      c.pending.erase(found);
    }
  }
  if (!target) return;
  const Status applied = execute_volume(areas, state, renderer_id, *target);
  if (applied) {
    if (auto* last_session = areas.last_session()) last_session->note_volume(*target);
  } else {
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume debounce: {}", applied.error().message);
  }
}

}  // namespace

bool raat_breaker_active(VolumeCommandState& volume_state, std::string_view renderer_id) {
  return volume_state.raat.active(renderer_id);
}

Result<std::uint8_t> get_volume(transport::TransportAreas& areas, const SharedState& state,
                                std::string_view requested_id,
                                const play_wire::PlayWire& wire) {
  auto lookup = renderer_registry::lookup_renderer(state, requested_id);
  if (!lookup) return give_up(state, requested_id, lookup.error().message);
  const renderer::Renderer& renderer = lookup->renderer;
  const std::string& id = renderer.id;
  // The renderer is known again: a bridge volume query that found none waits no longer for it.
  state->part<active_zone_heal::TransportFailureBackoff>().clear(requested_id, kGetVolume);
  auto& kef_failures = transport::runtime_of(*state).kef_native_failures;
  const gate::VolumePollFacts facts{id,
                                    renderer.transport_type,
                                    renderer.volume_url,
                                    renderer.raat_port,
                                    renderer::device_profile_of(renderer),
                                    kef_w2_volume::native_fallback_active(kef_failures, id)};
  if (transport::runtime_of(*state).poll_gate.backed_off(kGetVolume, id)) return fail(std::string(kVolumeUnavailable));
  if (!gate::has_volume_road(facts)) {
    transport::runtime_of(*state).poll_gate.emit_poll_failed_once(kGetVolume, id, kVolumeUnavailable);
    return fail(std::string(kVolumeUnavailable));
  }
  const auto answered = [&](std::uint8_t volume) -> Result<std::uint8_t> {
    transport::runtime_of(*state).poll_gate.clear_backoff(kGetVolume, id);
    return std::min(volume, kMaxVolume);
  };

  const auto held = wire_with_clients_of(state, wire, renderer);
  CommandVolumeRoads roads(areas, state, held, id);
  const auto& driver = renderer_driver::driver_for(renderer::transport_kind_of(renderer)).volume();
  auto read = driver.get_volume(volume_call_of(areas, state, held, renderer, roads));
  if (!read) return give_up(state, id, read.error().message);
  return answered(*read);
}

void set_volume(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                unsigned volume) {
  transport::runtime_of(*state).volume_monitors.mark_volume_set_active();
  const auto clamped = static_cast<std::uint8_t>(std::min<unsigned>(volume, kMaxVolume));
  auto& c = transport::runtime_of(*state).volume_commands.coalescing;
  {
    std::lock_guard lock(c.targets_mutex);
    c.targets.insert_or_assign(std::string(renderer_id), clamped);
  }
  std::lock_guard lock(c.pending_mutex);
  if (const auto found = c.pending.find(renderer_id); found != c.pending.end()) {
    found->second.abort();
    c.pending.erase(found);
  }
  auto own = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The task holds the state, which holds `areas`.
  auto handle = areas.task_runtime().run_later("set_volume", kVolumeCoalesce, [&areas, state, id = std::string(renderer_id), own] {
    run_coalesced(areas, state, id, own->load());
  });
  own->store(handle.id());
  c.pending.insert_or_assign(std::string(renderer_id), std::move(handle));
}

Status execute_volume(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                      std::uint8_t volume,
                      const play_wire::PlayWire& wire) {
  renderer::Renderer renderer;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
    renderer = found->second;
  }
  volume = std::min(volume, kMaxVolume);
  const auto& driver = renderer_driver::driver_for(renderer::transport_kind_of(renderer)).volume();
  if (auto refused = driver.set_refusal(renderer)) return fail(std::move(*refused));
  diagnostic_log::log("info", "volume", fmt::format("set_volume \u2192 {} vol={}", renderer.name, volume),
                      nlohmann::json{{"renderer", renderer.name},
                                     {"ip", renderer.ip},
                                     {"volume", volume},
                                     {"transport_type", renderer.transport_type}});
  const auto held = wire_with_clients_of(state, wire, renderer);
  CommandVolumeRoads roads(areas, state, held, renderer.id);
  return driver.set_volume(volume_call_of(areas, state, held, renderer, roads), volume);
}

}  // namespace corvane::commands
