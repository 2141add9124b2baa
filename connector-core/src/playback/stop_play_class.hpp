#pragma once
// Two device classes that change the UPnP play road: renderers that start by themselves once
// the URI is set (Play must not follow), and the maker's own renderers, which break when stopped
// before SetAVTransportURI. Every other renderer is stopped and given a short time to settle
// before a new URI. The play road reads both from the record's device profile.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/device_profile.hpp"
#include "playback/playback_areas.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::proxy {
struct ProxyRuntime;
}

namespace corvane::stop_play_class {

// Play under the busy hold, unless the profile says the renderer starts by itself; the maker
// and name are for the log.
Status upnp_play_after_set_if_needed(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                     const proxy::ProxyRuntime& proxy, const std::string& control_url,
                                     const device_profile::DeviceProfile& profile, std::string_view manufacturer,
                                     std::string_view name);

}  // namespace corvane::stop_play_class

namespace corvane::pre_set_stop {

inline constexpr std::string_view kWaitName = "upnp_pre_set_stop";
inline constexpr std::uint64_t kCapMs = 1500;
inline constexpr std::chrono::milliseconds kPollPause{100};

// Stop, then polls until a settled state or the cap; never fails (the URI is set anyway).
void stop_and_wait_before_set_uri(const play_wire::PlayWire& wire, const std::string& control_url,
                                  std::string_view renderer_name, std::string_view wait_name = kWaitName,
                                  std::uint64_t cap_ms = kCapMs);

void emit_wait_beacon(std::string_view renderer_name, std::string_view wait_name, std::string_view state,
                      std::uint64_t elapsed_ms, bool settled, std::uint64_t cap_ms = kCapMs);

}  // namespace corvane::pre_set_stop
