#include "renderers/raat/raat_volume_road.hpp"

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "renderers/raat/raat_control.hpp"

namespace corvane::raat {
namespace {

constexpr std::string_view kRaatVolumeRoadTarget = "corvane_connector_core::commands";

bool is_connection_failure(std::string_view error) {
  const std::string lowered = ascii::lower(error);
  for (const std::string_view word : {"timeout", "refused", "reset", "unreachable"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::uint8_t> raat_get(const RaatVolumeCall& call, const std::string& ip, std::uint16_t port) {
  if (!call.raat) return fail(std::string(kRaatControlUnavailable));
  return call.raat->raat_get_volume(call.signing, ip, port);
}
Status raat_set(const RaatVolumeCall& call, const std::string& ip, std::uint16_t port, std::uint8_t volume) {
  if (!call.raat) return fail(std::string(kRaatControlUnavailable));
  return call.raat->raat_set_volume(call.signing, ip, port, volume);
}
std::optional<std::uint16_t> raat_port(const RaatVolumeCall& call, const std::string& ip) {
  return call.raat ? call.raat->raat_discover_port(call.signing, ip) : std::nullopt;
}

}  // namespace

std::optional<Result<std::uint8_t>> read_volume_road(const RaatVolumeCall& call, const renderer::Renderer& renderer) {
  const std::string& id = renderer.id;
  auto& breakers = call.breakers;
  if (breakers.active(id)) {
    CORVANE_LOG_DEBUG(kRaatVolumeRoadTarget, "get_volume: RAAT circuit breaker active for {}", id);
    return std::nullopt;
  }
  const std::uint16_t port = *renderer.raat_port;
  auto read = raat_get(call, renderer.ip, port);
  if (read) {
    breakers.dead.remove(id);
    return read;
  }
  const std::string error = read.error().message;
  if (!is_connection_failure(error)) return read;
  CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "get_volume: RAAT failed on {}:{} ({}) \u2014 re-discovering port...", renderer.ip,
                   port, error);
  breakers.dead.stamp(id);
  const auto found_port = raat_port(call, renderer.ip);
  if (!found_port) {
    CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "get_volume: RAAT re-discovery found no port for {}", renderer.ip);
    call.note_port(std::nullopt, false);
    return std::nullopt;
  }
  call.note_port(found_port, false);
  auto retried = raat_get(call, renderer.ip, *found_port);
  if (retried) {
    breakers.dead.remove(id);
    return retried;
  }
  CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "get_volume: RAAT retry failed: {}", retried.error().message);
  return std::nullopt;
}

std::optional<Status> set_volume_road(const RaatVolumeCall& call, const renderer::Renderer& renderer,
                                      std::uint8_t volume) {
  const std::string& id = renderer.id;
  auto& breakers = call.breakers;
  if (renderer.raat_port) {
    if (breakers.active(id)) {
      CORVANE_LOG_DEBUG(kRaatVolumeRoadTarget, "set_volume: RAAT circuit breaker active for {} \u2014 skipping RAAT", id);
      return std::nullopt;
    }
    const std::uint16_t port = *renderer.raat_port;
    CORVANE_LOG_INFO(kRaatVolumeRoadTarget, "set_volume: RAAT-LL path \u2192 {}:{} vol={}", renderer.ip, port, volume);
    const Status set = raat_set(call, renderer.ip, port, volume);
    if (set) {
      breakers.dead.remove(id);
      return set;
    }
    const std::string error = set.error().message;
    if (!is_connection_failure(error)) {
      CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "set_volume: RAAT error (non-connect): {} \u2014 falling through", error);
      return std::nullopt;
    }
    CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "set_volume: RAAT failed on {}:{} ({}) \u2014 re-discovering port...", renderer.ip,
                     port, error);
    const auto found_port = raat_port(call, renderer.ip);
    if (!found_port) {
      CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "set_volume: RAAT re-discovery found no port \u2014 marking dead for {}s",
                       kRaatBreakerWindow.count());
      breakers.dead.stamp(id);
      call.note_port(std::nullopt, false);
      return std::nullopt;
    }
    call.note_port(found_port, false);
    CORVANE_LOG_INFO(kRaatVolumeRoadTarget, "set_volume: RAAT port {} \u2192 {} \u2014 retrying", port, *found_port);
    const Status retried = raat_set(call, renderer.ip, *found_port, volume);
    if (retried) {
      breakers.dead.remove(id);
      return retried;
    }
    CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "set_volume: RAAT retry failed: {} \u2014 marking dead", retried.error().message);
    breakers.dead.stamp(id);
    return std::nullopt;
  }
  if (!renderer.is_roon_ready) return std::nullopt;
  if (breakers.probe_cooldown.younger_than(id, kRaatBreakerWindow)) {
    CORVANE_LOG_DEBUG(kRaatVolumeRoadTarget, "set_volume: RAAT re-probe cooldown active for {} \u2014 using UPnP", id);
    return std::nullopt;
  }
  CORVANE_LOG_INFO(kRaatVolumeRoadTarget, "set_volume: RAAT port unknown for {} \u2014 re-probing...", renderer.ip);
  breakers.probe_cooldown.stamp(id);
  const auto found_port = raat_port(call, renderer.ip);
  call.note_port(found_port, true);
  if (!found_port) {
    CORVANE_LOG_WARN(kRaatVolumeRoadTarget, "set_volume: RAAT re-probe failed for {} \u2014 falling through to UPnP", renderer.ip);
    return std::nullopt;
  }
  CORVANE_LOG_INFO(kRaatVolumeRoadTarget, "set_volume: RAAT-LL path (re-discovery) \u2192 {}:{} vol={}", renderer.ip,
                   *found_port, volume);
  return raat_set(call, renderer.ip, *found_port, volume);
}

}  // namespace corvane::raat
