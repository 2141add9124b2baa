#include "transport/volume_fixed_after_set.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_shared.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/transport_tasks.hpp"
#include "transport/transport_areas.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::volume_fixed_after_set {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::volume";

// A KEF W2 speaker whose native road works is never marked here.
bool is_native_kef(const SharedState& state, std::string_view renderer_id) {
  auto locked = state->lock();
  if (!locked) return false;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return false;
  const auto& record = found->second;
  return renderer::device_profile_of(record).has(device_profile::DeviceFlag::is_kef_w2_platform) &&
         !kef_w2_volume::native_fallback_active(transport::runtime_of(*state).kef_native_failures, renderer_id);
}

Result<std::uint8_t> read_volume(const play_wire::PlayWire& wire, const std::string& control_url) {
  auto body = wire.rendering_control(control_url).get_volume();
  if (!body) return std::move(body).error();
  return soap::volume_from_response(*body);
}

}  // namespace

Status upnp_set_volume_soap(transport::TransportAreas& areas, const SharedState& state,
                            const play_wire::PlayWire& wire, const std::string& renderer_id,
                            const std::string& control_url, std::uint8_t volume) {
  auto sent = wire.rendering_control(control_url).set_volume(std::min<unsigned>(volume, 100));
  if (!sent) return std::move(sent).error();
  if (control_url.empty() || volume == 0) return {};
  note_upnp_volume_set(transport::runtime_of(*state).last_upnp_volumes, renderer_id, volume);
  // The task holds the state, which holds `areas`.
  areas.task_runtime().spawn_blocking("volume read-back", [&areas, state, wire, renderer_id, control_url, volume] {
    read_back_after_set(areas, state, wire, renderer_id, control_url, volume);
  });
  return {};
}

void read_back_after_set(transport::TransportAreas& areas, const SharedState& state, const play_wire::PlayWire& wire,
                         const std::string& renderer_id,
                         const std::string& control_url, std::uint8_t volume) {
  if (control_url.empty() || volume == 0) return;
  note_upnp_volume_set(transport::runtime_of(*state).last_upnp_volumes, renderer_id, volume);
  int zero_reads = 0;
  for (const auto wait : {kFirstReadBack, kSecondReadBack}) {
    if (!wire.pause(wait)) return;
    auto read = read_volume(wire, control_url);
    if (!read) {
      CORVANE_LOG_DEBUG(kTarget, "[volume] post-set GetVolume probe failed renderer={}: {}", renderer_id,
                        read.error().message);
      return;
    }
    // A value other than 0 means the renderer follows its volume: the mark is never set.
    if (*read != 0) return;
    ++zero_reads;
  }
  if (zero_reads < 2 || is_native_kef(state, renderer_id)) return;
  volume_fixed_sync::set_renderer_fixed_volume(areas, state, renderer_id, true, kZeroAfterSetReason);
}

void note_upnp_volume_set(LastUpnpVolumes& last_set, std::string_view renderer_id, std::uint8_t volume) {
  std::lock_guard lock(last_set.mutex);
  last_set.volumes.insert_or_assign(std::string(renderer_id), volume);
}

std::optional<std::uint8_t> last_upnp_volume_set(LastUpnpVolumes& last_set, std::string_view renderer_id) {
  std::lock_guard lock(last_set.mutex);
  const auto found = last_set.volumes.find(renderer_id);
  if (found == last_set.volumes.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint8_t> maybe_emit_upnp_polled_volume(LastUpnpVolumes& last_set, std::string_view renderer_id,
                                                          std::uint8_t polled,
                                                          std::optional<std::uint8_t> last_published,
                                                          const PublishVolume& publish) {
  const auto remembered = last_upnp_volume_set(last_set, renderer_id);
  if (remembered && *remembered != 0 && polled == 0) return last_published;
  if (last_published == polled) return polled;
  CORVANE_LOG_INFO(kTarget, "[UPnP-poll] volume for {}: {}", renderer_id, polled);
  if (publish) publish(renderer_id, polled);
  return polled;
}

}  // namespace corvane::volume_fixed_after_set

namespace corvane::volume_fixed_after_set::volume_fixed_sync {

void set_renderer_fixed_volume(transport::TransportAreas& areas, const SharedState& state,
                               std::string_view renderer_id, bool fixed,
                               std::string_view reason) {
  std::vector<renderer::Renderer> list;
  {
    auto locked = state->lock();
    if (!locked) return;
    auto& renderers = (*locked)->renderers;
    const auto found = renderers.find(std::string(renderer_id));
    if (found == renderers.end() || found->second.fixed_volume == fixed) return;
    found->second.fixed_volume = fixed;
    CORVANE_LOG_INFO(kTarget, "[volume] fixed_volume={} renderer={} name={} reason={}", fixed, renderer_id,
                     found->second.name, reason);
    if (fixed) {
      diagnostic_log::log("info", "volume", "fixed_volume_detected",
                          nlohmann::json{{"renderer_id", renderer_id},
                                         {"renderer", found->second.name},
                                         {"reason", reason}});
    }
    list.reserve(renderers.size());
    for (const auto& [id, record] : renderers) list.push_back(record);
  }
  upnp::finalize_renderer_list_for_ui(list, state);
  const std::string payload = renderer::to_json_text(list);
  if (auto* shell = areas.shell()) {
    shell->shell_emit("renderers-updated", payload);
    return;
  }
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return;
  areas.event_delivery().forward_transport_event("renderers-updated", parsed);
}

}  // namespace corvane::volume_fixed_after_set::volume_fixed_sync
