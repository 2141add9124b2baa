#pragma once
// Commands of the web view that read or steer a renderer outside the play road: its transport
// state (answered from local knowledge where asking is pointless, backing off after a failed
// poll), withdrawing a queued next track, loading a URI without playing it, and the group
// commands that wait for the multi-room engine.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "playback/playback_areas.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::proxy {
struct ProxyRuntime;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_hold_pause {
class LocalHolds;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// "<CurrentTransportState>PLAYING</CurrentTransportState>": the answer for renderers whose
// transport state is not polled (local outputs, BluOS, RAAT, OpenHome, the maker's bridge).
inline constexpr std::string_view kPlayingAnswer = "<CurrentTransportState>PLAYING</CurrentTransportState>";
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// The GetTransportInfo answer, a fixed answer, or why the state cannot be told now. `holds`
// are the held pauses of the program that owns `state`.
Result<std::string> get_transport_info(const local_hold_pause::LocalHolds& holds, const SharedState& state,
                                       std::string_view renderer_id,
                                       const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// `diagnostics` are the play diagnostics of the program that owns `state` (null where it has none).
Status clear_next_uri(playback::PlayDiagnostics* diagnostics, const SharedState& state, std::string_view renderer_id,
                      const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// The empty SetNextAVTransportURI that withdraws a queued track from the renderer.
Status send_empty_set_next(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                           const proxy::ProxyRuntime& proxy, const std::string& control_url, std::string_view name);

// `metadata`: DIDL-Lite as XML or escaped once more; anything else is refused.
Status set_uri(const SharedState& state, std::string_view renderer_id, std::string_view uri,
               std::string_view metadata, const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// The DIDL-Lite of the page, parsed and written again, escaped for CurrentURIMetaData; empty
// stays empty. Errors: "metadata is not well-formed DIDL-Lite: {why}".
Result<std::string> escaped_didl_metadata(std::string_view metadata);


}  // namespace corvane::commands
