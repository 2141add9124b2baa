#pragma once
// The group commands: start one track on a group (measuring the members' start offsets first
// when any is unknown, else starting them on the stored schedule), end the drift monitor, and
// stop the group. Blocking: each runs on a thread of its own.

#include <optional>
#include <string>
#include <vector>

#include "advance/multizone.hpp"
#include "common/result.hpp"

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::multizone {

struct MultizonePlayRequest {
  std::vector<MultizoneRenderer> renderers;
  std::string uri;
  std::string title;
  std::string artist;
  std::string album;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
  std::optional<std::string> art_url;
};

struct OrchestrationTiming {
  std::chrono::milliseconds spin_up{3000};
  std::chrono::milliseconds before_real_start{300};
  // How long a started member has to show that it plays: a fetch or a moving position.
  std::chrono::milliseconds start_proof{5000};
  sync::TickTiming ticks;
  sync::DriftTiming drift;
};

// The product's timings, where the timing overrides set none.
OrchestrationTiming orchestration_timing();

inline constexpr std::string_view kNoRenderers = "No renderers provided";
inline constexpr std::string_view kNoGroupStream =
    "Multizone stream could not be registered: the proxy found no local address for the group";

// Registers the group stream (and the calibration track) with the proxy, then orchestrates.
// `areas` is the transport side of the program that owns `state`: the members' volumes are
// set on it.
Result<std::vector<MultizoneResult>> multizone_play(transport::TransportAreas& areas, const SharedState& state,
                                                    const MultizonePlayRequest& request,
                                                    const GroupWire& wire,
                                                    const OrchestrationTiming& timing = {});

Result<std::vector<MultizoneResult>> orchestrate_multizone_play(transport::TransportAreas& areas, const SharedState& state,
                                                                const std::string& stream_url,
                                                                const std::optional<std::string>& calibration_url,
                                                                const MultizonePlayRequest& request,
                                                                const GroupWire& wire,
                                                                const OrchestrationTiming& timing = {});

// Ends the drift monitor; the renderers are paused by their own commands.
Status multizone_pause(const SharedState& state);
// Ends the drift monitor, stops the members of the group that last started and then ends the
// group stream's download.
Status multizone_stop(const SharedState& state, const GroupWire& wire);

}  // namespace corvane::multizone
