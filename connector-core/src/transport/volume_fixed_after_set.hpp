#pragma once
// UPnP volume changes, and renderers that accept SetVolume yet keep a fixed level: after a
// non-zero SetVolume the volume is read back twice (a renderer may apply a change late); when
// both reads say 0 the renderer is marked `fixed_volume` and the renderer list goes out again,
// so the web view can hide its slider. A later non-zero read clears the mark. Also the last
// volume sent to each renderer, which keeps a polled 0 from being published after a non-zero
// set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::volume_fixed_after_set {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::chrono::milliseconds kFirstReadBack{200};
inline constexpr std::chrono::milliseconds kSecondReadBack{1300};
inline constexpr std::string_view kZeroAfterSetReason = "get_volume_zero_after_set";
inline constexpr std::string_view kNonZeroReadReason = "volume_read_nonzero";


// `areas` is the transport side of the program that owns `state`, here and below.
// SetVolume; on success the read-back runs as a task of its own.
Status upnp_set_volume_soap(transport::TransportAreas& areas, const SharedState& state,
                            const play_wire::PlayWire& wire, const std::string& renderer_id,
                            const std::string& control_url, std::uint8_t volume);

// The read-back itself (blocking): nothing for an empty URL or a volume of 0.
void read_back_after_set(transport::TransportAreas& areas, const SharedState& state, const play_wire::PlayWire& wire,
                         const std::string& renderer_id,
                         const std::string& control_url, std::uint8_t volume);

// The last volume each renderer was set to over UPnP; the program keeps one, in its transport
// runtime.
struct LastUpnpVolumes {
  std::mutex mutex;
  std::map<std::string, std::uint8_t, std::less<>> volumes;  // guarded by mutex
};

void note_upnp_volume_set(LastUpnpVolumes& last_set, std::string_view renderer_id, std::uint8_t volume);
std::optional<std::uint8_t> last_upnp_volume_set(LastUpnpVolumes& last_set, std::string_view renderer_id);

using PublishVolume = std::function<void(std::string_view renderer_id, std::uint8_t volume)>;
// Answers the new last published volume.
std::optional<std::uint8_t> maybe_emit_upnp_polled_volume(LastUpnpVolumes& last_set, std::string_view renderer_id,
                                                          std::uint8_t polled,
                                                          std::optional<std::uint8_t> last_published,
                                                          const PublishVolume& publish);

}  // namespace corvane::volume_fixed_after_set

namespace corvane::volume_fixed_after_set::volume_fixed_sync {

// Changes the mark and republishes the list when it changed; never fails.
void set_renderer_fixed_volume(transport::TransportAreas& areas, const SharedState& state,
                               std::string_view renderer_id, bool fixed,
                               std::string_view reason);

}  // namespace corvane::volume_fixed_after_set::volume_fixed_sync
