#include "transport/volume_commands.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_registry.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "registry/raat_code_signing.hpp"
#include "state/app_state_lock.hpp"
#include "advance/last_playback_session.hpp"
#include "transport/kef_w2_volume.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/transport_tasks.hpp"
#include "transport/volume_fixed_after_set.hpp"
#include "transport/volume_monitors.hpp"
#include "renderers/renderer_profile.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kVolumeCommandsTarget = "corvane_connector_core::commands";
constexpr std::string_view kGetVolume = "get_volume";
constexpr std::chrono::seconds kBluosStatusLimit{3};

namespace gate = transport_poll_gate;

bool is_connection_failure(std::string_view error) {
  const std::string lowered = ascii::lower(error);
  for (const std::string_view word : {"timeout", "refused", "reset", "unreachable"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::uint8_t> give_up(const SharedState& state, std::string_view renderer_id, std::string reason) {
  auto& poll_gate = transport::runtime_of(*state).poll_gate;
  poll_gate.mark_backoff(kGetVolume, renderer_id);
  poll_gate.emit_poll_failed_once(kGetVolume, renderer_id, reason);
  return fail(std::move(reason));
}

void set_raat_port(const SharedState& state, std::string_view renderer_id, std::optional<std::uint16_t> port,
                   bool mark_probed = false) {
  auto locked = state->lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return;
  found->second.raat_port = port;
  if (mark_probed) found->second.raat_probed = true;
}

Result<std::uint8_t> read_upnp_volume(const play_wire::PlayWire& wire, const std::string& volume_url) {
  auto body = wire.rendering_control(volume_url).get_volume();
  if (!body) return std::move(body).error();
  return soap::volume_from_response(*body);
}

// The program's RAAT client: without one a call answers kRaatUnavailable and no port is found.
Result<std::uint8_t> volume_raat_get(transport::RaatControl* raat, const SharedState& state, const std::string& ip,
                                     std::uint16_t port) {
  if (!raat) return fail(std::string(transport::kRaatUnavailable));
  return raat->raat_get_volume(raat_code_signing::records_of(*state), ip, port);
}
Status volume_raat_set(transport::RaatControl* raat, const SharedState& state, const std::string& ip,
                       std::uint16_t port,
                       std::uint8_t volume) {
  if (!raat) return fail(std::string(transport::kRaatUnavailable));
  return raat->raat_set_volume(raat_code_signing::records_of(*state), ip, port, volume);
}
std::optional<std::uint16_t> volume_raat_port(transport::RaatControl* raat, const SharedState& state,
                                               const std::string& ip) {
  return raat ? raat->raat_discover_port(raat_code_signing::records_of(*state), ip) : std::nullopt;
}

// The RAAT read; nothing when the UPnP road should answer instead.
std::optional<Result<std::uint8_t>> read_raat_volume(transport::RaatControl* raat, const SharedState& state,
                                                     const renderer::Renderer& renderer) {
  const std::string& id = renderer.id;
  auto& volume_state = transport::runtime_of(*state).volume_commands;
  if (raat_breaker_active(volume_state, id)) {
    CORVANE_LOG_DEBUG(kVolumeCommandsTarget, "get_volume: RAAT circuit breaker active for {}", id);
    return std::nullopt;
  }
  const std::uint16_t port = *renderer.raat_port;
  auto read = volume_raat_get(raat, state, renderer.ip, port);
  if (read) {
    volume_state.raat_dead.remove(id);
    return read;
  }
  const std::string error = read.error().message;
  if (!is_connection_failure(error)) return give_up(state, id, error);
  CORVANE_LOG_WARN(kVolumeCommandsTarget, "get_volume: RAAT failed on {}:{} ({}) \u2014 re-discovering port...", renderer.ip, port,
                   error);
  volume_state.raat_dead.stamp(id);
  const auto found_port = volume_raat_port(raat, state, renderer.ip);
  if (!found_port) {
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "get_volume: RAAT re-discovery found no port for {}", renderer.ip);
    set_raat_port(state, id, std::nullopt);
    return std::nullopt;
  }
  set_raat_port(state, id, found_port);
  auto retried = volume_raat_get(raat, state, renderer.ip, *found_port);
  if (retried) {
    volume_state.raat_dead.remove(id);
    return retried;
  }
  CORVANE_LOG_WARN(kVolumeCommandsTarget, "get_volume: RAAT retry failed: {}", retried.error().message);
  return std::nullopt;
}

// The RAAT roads of a set; nothing when UPnP should be tried.
std::optional<Status> set_raat_volume(transport::RaatControl* raat, const SharedState& state,
                                      const renderer::Renderer& renderer,
                                      std::uint8_t volume) {
  const std::string& id = renderer.id;
  auto& volume_state = transport::runtime_of(*state).volume_commands;
  if (renderer.raat_port) {
    if (raat_breaker_active(volume_state, id)) {
      CORVANE_LOG_DEBUG(kVolumeCommandsTarget, "set_volume: RAAT circuit breaker active for {} \u2014 skipping RAAT", id);
      return std::nullopt;
    }
    const std::uint16_t port = *renderer.raat_port;
    CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: RAAT-LL path \u2192 {}:{} vol={}", renderer.ip, port, volume);
    const Status set = volume_raat_set(raat, state, renderer.ip, port, volume);
    if (set) {
      volume_state.raat_dead.remove(id);
      return set;
    }
    const std::string error = set.error().message;
    if (!is_connection_failure(error)) {
      CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: RAAT error (non-connect): {} \u2014 falling through", error);
      return std::nullopt;
    }
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: RAAT failed on {}:{} ({}) \u2014 re-discovering port...", renderer.ip, port,
                     error);
    const auto found_port = volume_raat_port(raat, state, renderer.ip);
    if (!found_port) {
      CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: RAAT re-discovery found no port \u2014 marking dead for {}s",
                       kRaatBreakerWindow.count());
      volume_state.raat_dead.stamp(id);
      set_raat_port(state, id, std::nullopt);
      return std::nullopt;
    }
    set_raat_port(state, id, found_port);
    CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: RAAT port {} \u2192 {} \u2014 retrying", port, *found_port);
    const Status retried = volume_raat_set(raat, state, renderer.ip, *found_port, volume);
    if (retried) {
      volume_state.raat_dead.remove(id);
      return retried;
    }
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: RAAT retry failed: {} \u2014 marking dead", retried.error().message);
    volume_state.raat_dead.stamp(id);
    return std::nullopt;
  }
  if (!renderer.is_roon_ready) return std::nullopt;
  if (volume_state.raat_probe_cooldown.younger_than(id, kRaatBreakerWindow)) {
    CORVANE_LOG_DEBUG(kVolumeCommandsTarget, "set_volume: RAAT re-probe cooldown active for {} \u2014 using UPnP", id);
    return std::nullopt;
  }
  CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: RAAT port unknown for {} \u2014 re-probing...", renderer.ip);
  volume_state.raat_probe_cooldown.stamp(id);
  const auto found_port = volume_raat_port(raat, state, renderer.ip);
  set_raat_port(state, id, found_port, true);
  if (!found_port) {
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: RAAT re-probe failed for {} \u2014 falling through to UPnP", renderer.ip);
    return std::nullopt;
  }
  CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: RAAT-LL path (re-discovery) \u2192 {}:{} vol={}", renderer.ip, *found_port,
                   volume);
  return volume_raat_set(raat, state, renderer.ip, *found_port, volume);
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
  return volume_state.raat_dead.younger_than(renderer_id, kRaatBreakerWindow);
}

Result<std::uint8_t> get_volume(transport::TransportAreas& areas, const SharedState& state,
                                std::string_view requested_id,
                                const play_wire::PlayWire& wire) {
  auto lookup = renderer_registry::lookup_renderer(state, requested_id);
  if (!lookup) return give_up(state, requested_id, lookup.error().message);
  const renderer::Renderer& renderer = lookup->renderer;
  const std::string& id = renderer.id;
  auto& kef_failures = transport::runtime_of(*state).kef_native_failures;
  const gate::VolumePollFacts facts{id,
                                    renderer.transport_type,
                                    renderer.volume_url,
                                    renderer.raat_port,
                                    renderer.name,
                                    renderer.manufacturer,
                                    renderer.model,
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

  if (corvane::renderer::transport_kind_of(renderer) == corvane::renderer::TransportKind::bluesound) {
    auto* const bluos = areas.bluos();
    auto status = bluos ? bluos->bluos_status_volume(renderer.ip, kBluosStatusLimit)
                        : Result<std::optional<std::uint8_t>>(fail(std::string(transport::kBluosUnavailable)));
    if (!status) return give_up(state, id, status.error().message);
    if (!*status) return give_up(state, id, fmt::format("No <volume> tag in /Status for {}", renderer.ip));
    return answered(**status);
  }
  if (renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_kef_w2_platform) &&
      !kef_w2_volume::native_fallback_active(kef_failures, id)) {
    auto* const kef = areas.kef();
    auto native = kef ? kef->kef_get_volume(renderer.ip) : Result<std::uint8_t>(fail(std::string(transport::kKefUnavailable)));
    if (native) {
      kef_w2_volume::record_native_success(kef_failures, id);
      volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(areas, state, id, false, "kef_w2_native_volume");
      return answered(*native);
    }
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "get_volume: KEF native failed for {}: {}", id, native.error().message);
    if (kef_w2_volume::record_native_failure(kef_failures, id)) {
      CORVANE_LOG_WARN(kVolumeCommandsTarget, "get_volume: KEF native disabled for {} \u2014 using RAAT/UPnP fallback", id);
    }
  }
  if (renderer.raat_port) {
    if (auto raat = read_raat_volume(areas.raat(), state, renderer)) return *raat ? answered(**raat) : std::move(*raat);
  }
  if (renderer.volume_url.empty()) return give_up(state, id, fmt::format("No volume path for renderer {}", id));
  auto read = read_upnp_volume(wire, renderer.volume_url);
  if (!read) return give_up(state, id, read.error().message);
  if (*read > 0 && renderer.fixed_volume) {
    volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(areas, state, id, false,
                                                                         volume_fixed_after_set::kNonZeroReadReason);
  }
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
  if (corvane::renderer::transport_kind_of(renderer) == corvane::renderer::TransportKind::local_native) {
    return fail(fmt::format("Volume control is not available for local output device '{}'", renderer.name));
  }
  if (!renderer.raat_port && renderer.volume_url.empty() &&
      corvane::renderer::transport_kind_of(renderer) != corvane::renderer::TransportKind::bluesound &&
      !renderer.is_roon_ready) {
    return fail(fmt::format("No volume control path for renderer '{}' (empty volume URL)", renderer.name));
  }
  diagnostic_log::log("info", "volume", fmt::format("set_volume \u2192 {} vol={}", renderer.name, volume),
                      nlohmann::json{{"renderer", renderer.name},
                                     {"ip", renderer.ip},
                                     {"volume", volume},
                                     {"transport_type", renderer.transport_type}});
  if (corvane::renderer::transport_kind_of(renderer) == corvane::renderer::TransportKind::bluesound) {
    CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: Bluesound path \u2192 {} vol={}", renderer.ip, volume);
    auto* const bluos = areas.bluos();
    if (!bluos) return fail(std::string(transport::kBluosUnavailable));
    return bluos->bluos_set_volume(renderer.ip, volume);
  }
  if (kef_w2_volume::route_set_volume(transport::runtime_of(*state).kef_native_failures, areas.kef(),
                                      renderer.id, renderer.ip,
                                      renderer.manufacturer, renderer.model, renderer.name,
                                      volume) == kef_w2_volume::RouteOutcome::HandledNatively) {
    volume_fixed_after_set::volume_fixed_sync::set_renderer_fixed_volume(areas, state, renderer.id, false,
                                                                         "kef_w2_native_volume");
    return {};
  }
  if (auto raat = set_raat_volume(areas.raat(), state, renderer, volume)) return std::move(*raat);
  std::string url = renderer.volume_url;
  if (url.find("GroupRenderingControl") != std::string::npos) {
    for (auto at = url.find("GroupRenderingControl"); at != std::string::npos;
         at = url.find("GroupRenderingControl", at)) {
      url.replace(at, std::string_view("GroupRenderingControl").size(), "RenderingControl");
    }
    CORVANE_LOG_WARN(kVolumeCommandsTarget, "set_volume: rewriting GroupRenderingControl \u2192 RenderingControl: {}", url);
  }
  CORVANE_LOG_INFO(kVolumeCommandsTarget, "set_volume: UPnP SOAP path \u2192 {} vol={}", url, volume);
  return volume_fixed_after_set::upnp_set_volume_soap(areas, state, wire, renderer.id, url, volume);
}

}  // namespace corvane::commands
