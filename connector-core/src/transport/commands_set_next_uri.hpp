#pragma once
// Queues the next track on a UPnP renderer with SetNextAVTransportURI, so that it can move on
// without a gap: the renderer is found (waiting briefly while it is being registered again),
// skipped with success when gapless playback is off for it or it lacks the action, given 1.5 s
// after its last Play, handed a local library file through the proxy or a network stream
// through the strategy road, and, once it accepted, the queued track is recorded on its
// record for the track advance.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::playback {
class PlayDiagnostics;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::chrono::milliseconds kPostPlayDelay{1500};

struct SetNextUriRequest {
  std::string renderer_id;
  std::string uri;
  std::string title;
  std::string artist;
  std::string album;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
  std::optional<std::string> art_url;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint16_t> channel_count;
  std::optional<std::uint64_t> file_size;
};

// `diagnostics` are the play diagnostics of the program that owns `state` (null where it has none).
Status set_next_uri(playback::PlayDiagnostics* diagnostics, const SharedState& state, const SetNextUriRequest& request,
                    const play_wire::PlayWire& wire = play_wire::PlayWire::real());

}  // namespace corvane::commands
