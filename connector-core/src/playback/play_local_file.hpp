#pragma once
// The local-file play command: one library file on the web view's own output, the
// computer's DAC, a BluOS player or a UPnP renderer. Before a target is chosen the file is
// checked against the library (it must lie inside a library source), the library's
// readiness, the health of its source and a play-time probe; after dispatch every outcome is a
// result record. Blocking: it runs on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "playback/exclusive_play_events.hpp"
#include "playback/play_result.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::playback {
class PlaybackAreas;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct PlayLocalFileRequest {
  std::string file_path;
  std::string renderer_id;
  std::string title;
  std::string artist;
  std::string album;
  std::uint32_t duration_secs = 0;
  std::optional<std::string> artwork_id;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint16_t> channel_count;
  std::optional<std::uint64_t> file_size;
};

struct PlayLocalFileContext {
  // Events for the web view; absent on the transport bridge's road.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The bridge's road: the file probe is given at most 3 s.
  bool bounded_probe = false;
  play_wire::PlayWire wire = play_wire::PlayWire::real();
};

// "local", "this-computer" and "this_computer": the web view's own output.
bool is_system_audio_renderer(std::string_view renderer_id);

// `areas` is the play road of the program that owns `state`, `events` what its transport side
// tells the web view of the exclusive output.
Result<play_result::PlayLocalFileResult> play_local_file_impl(playback::PlaybackAreas& areas,
                                                              playback::ExclusivePlayEvents& events,
                                                              const SharedState& state,
                                                              const PlayLocalFileRequest& request,
                                                              const PlayLocalFileContext& context);

}  // namespace corvane::commands
