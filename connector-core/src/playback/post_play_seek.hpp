#pragma once
// A play with a start offset: once the strategy ladder has the renderer playing from the
// beginning, wait (within the busy hold's 30 s) until it has left TRANSITIONING and send Seek,
// up to three times. A failed or skipped seek never fails the play.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/device_profile.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::post_play_seek {

inline constexpr std::uint32_t kSmallestOffsetSeconds = 2;

// `profile` is the renderer record's; the name is for the log.
void post_play_seek_if_settled(const play_wire::PlayWire& wire, std::optional<std::uint32_t> start_seconds,
                               const std::string& control_url, const device_profile::DeviceProfile& profile,
                               std::string_view name);

}  // namespace corvane::post_play_seek
