#pragma once
// UPnP time values (RelTime, TrackDuration) in milliseconds, with the sentinels renderers use
// for "unknown" turned into 0.

#include <cstdint>
#include <string_view>

namespace corvane::soap::track_duration_sanitize {

// "H+:MM:SS[.F+]" in milliseconds; 0 when the text holds no usable time (empty,
// "NOT_IMPLEMENTED", under one second, ten hours or more, or hours of 13 and above, which
// renderers send as a placeholder and which is logged).
std::uint64_t parse_upnp_time_ms(std::string_view text);

}  // namespace corvane::soap::track_duration_sanitize
