#pragma once
// The renderers known to reject streams (by maker and by a table of device fixtures) and the
// renderers known to load slowly. The device profile is matched against them once, when a
// record is learned; the boundary machinery also asks about strings that have no record.

#include <optional>
#include <span>
#include <string_view>

namespace corvane::stream_rejected_devices {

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

// The one device whose reported position lags its timer at a track boundary.
bool is_timer_position_lag_device(std::string_view manufacturer, std::string_view model,
                                  std::string_view model_number);

// The devices that sit in TRANSITIONING a long while before they play.
bool is_transitioning_loader(std::string_view manufacturer, std::string_view model, std::string_view model_number);

}  // namespace corvane::stream_rejected_devices
