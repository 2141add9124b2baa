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
inline constexpr std::string_view kLinkplayManufacturer = "Linkplay Technology Inc.";

// A device known to reject streams, as the fixture table holds it.
struct StreamRejectedFixture {
  std::string_view label;
  std::optional<std::string_view> snapshot_id;  // "m" and 16 lower-case hex digits
  std::string_view manufacturer;
  std::string_view model;
  std::string_view model_number;
};

std::span<const StreamRejectedFixture> stream_rejected_fixtures();

BoundaryFamily classify_boundary_family(std::string_view transport_state, std::string_view manufacturer,
                                        std::string_view model, std::string_view model_number);

bool is_stream_rejected_error(std::string_view error);

// Model number equal to a row's (ignoring ASCII case), else the first row the device matches,
// else row 1 for any LinkPlay device.
std::optional<StreamRejectedFixture> stream_rejected_fixture_for(std::string_view manufacturer, std::string_view model,
                                                                 std::string_view model_number);

// ASCII lower-cased, the device matches when its model number contains the fixture's model or
// model number, or its model contains the fixture's model.
bool device_triple_matches_fixture(std::string_view manufacturer, std::string_view model,
                                   std::string_view model_number, std::string_view fixture_manufacturer,
                                   std::string_view fixture_model, std::string_view fixture_model_number);

bool is_stream_rejected_manufacturer(std::string_view manufacturer, std::string_view model,
                                     std::string_view model_number);

// TRANSITIONING for less than 8 seconds.
bool should_defer_reissue_while_transitioning(std::string_view transport_state, std::uint64_t elapsed_ms);

// `renderer_fetch`: what the renderer fetched from the local proxy, when known.
void emit_stream_rejected_beacon(std::string_view renderer_id, std::string_view renderer_name,
                                 std::string_view manufacturer, std::string_view model, std::string_view model_number,
                                 std::string_view transport_state, std::string_view strategy, std::string_view error,
                                 const nlohmann::json* renderer_fetch);

}  // namespace corvane::boundary_machine
