#pragma once
// What the track-boundary machinery and the play strategy share: the family of a renderer's
// behaviour at a boundary, the renderers known to reject streams (by maker and by a table of
// device fixtures), stream-rejection errors, holding back a re-issue while a renderer loads,
// and the "stream_rejected" beacon.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/device_profile.hpp"
#include "model/stream_rejected_devices.hpp"

namespace corvane::boundary_machine {

enum class BoundaryFamily : std::uint8_t {
  TransitioningLoader,
  PlainAdvance,
  TimerPositionLag,
  StreamRejected,
};

// The value's name.
std::string_view family_name(BoundaryFamily family);

inline constexpr std::string_view kRejectedStreamError = "device_error: renderer rejected stream";
inline constexpr std::string_view kNeverConfirmedPlayingError = "device_error: renderer never confirmed PLAYING";
// The fixture table and its matching live with the device profile, which is matched against
// them once per record; these names stay for the callers that match strings.
using stream_rejected_devices::device_triple_matches_fixture;
using stream_rejected_devices::is_stream_rejected_manufacturer;
using stream_rejected_devices::is_timer_position_lag_device;
using stream_rejected_devices::kLinkplayManufacturer;
using stream_rejected_devices::stream_rejected_fixture_for;
using stream_rejected_devices::stream_rejected_fixtures;
using stream_rejected_devices::StreamRejectedFixture;

// The device is told by its maker and model alone (the profile's `*_by_model` flags).
BoundaryFamily classify_boundary_family(std::string_view transport_state, const device_profile::DeviceProfile& profile);

bool is_stream_rejected_error(std::string_view error);

// TRANSITIONING for less than 8 seconds.
bool should_defer_reissue_while_transitioning(std::string_view transport_state, std::uint64_t elapsed_ms);

// `renderer_fetch`: what the renderer fetched from the local proxy, when known.
// The fixture named is the one the renderer's profile was matched to.
void emit_stream_rejected_beacon(std::string_view renderer_id, std::string_view renderer_name,
                                 const device_profile::DeviceProfile& profile, std::string_view transport_state, std::string_view strategy, std::string_view error,
                                 const nlohmann::json* renderer_fetch);

}  // namespace corvane::boundary_machine
