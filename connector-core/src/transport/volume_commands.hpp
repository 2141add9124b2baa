#pragma once
// Reading and setting a renderer's volume for the web view. The driver of the renderer's kind
// sends the requests: BluOS, or for the UPnP family KEF W2 native (falling back after repeated
// failures), RAAT (behind a 30 s circuit breaker, with port re-discovery), and UPnP
// RenderingControl. A failed read answers an error and backs that
// renderer's reads off for a bounded time. Sets are coalesced per renderer: the command
// answers at once and the latest volume of a burst is applied 150 ms after its last request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "renderers/raat/raat_volume_road.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::transport {
class TransportAreas;
}
namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

struct VolumeCommandState;
using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::chrono::milliseconds kVolumeCoalesce{150};
inline constexpr std::chrono::seconds kRaatBreakerWindow = raat::kRaatBreakerWindow;
inline constexpr std::uint8_t kMaxVolume = 100;
inline constexpr std::string_view kVolumeUnavailable = "volume_unavailable";

// Each command runs on `areas`, the transport side of the program that owns `state`.
// 0 to 100, or the reason the volume cannot be read now.
Result<std::uint8_t> get_volume(transport::TransportAreas& areas, const SharedState& state,
                                std::string_view renderer_id,
                                const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// Records the request (clamped to 0..100) and answers at once; the renderer gets the last
// volume of a burst 150 ms after its last request.
void set_volume(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                unsigned volume);

// Applies a volume now.
Status execute_volume(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                      std::uint8_t volume,
                      const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// Whether a live RAAT breaker stands for the renderer (tests and the read road).
bool raat_breaker_active(VolumeCommandState& volume_state, std::string_view renderer_id);

}  // namespace corvane::commands
