#pragma once
// One armed SetNext boundary, watched to its end: did the renderer fetch the queued stream,
// does it play the queued track (one Play nudge for a renderer that stopped with the queued
// track loaded), and when it did not take over, the fallback that replays the queued track
// through the play road and confirms it plays. Also the monitor's own path for a renderer
// that moved to the queued track while staying PLAYING.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "advance/setnext_boundary.hpp"
#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "playback/playback_strategy.hpp"
#include "transport/transport_monitor.hpp"

namespace corvane::transport {
class TransportAreas;
}
namespace corvane::playback {
class FieldReports;
}

namespace corvane::setnext_boundary {

inline constexpr std::chrono::milliseconds kVerifyCyclePause{300};
inline constexpr std::chrono::milliseconds kAfterNudgePause{50};
inline constexpr std::uint64_t kNudgeWindowMs = 350;
inline constexpr std::uint64_t kVerdictLimitMs = 5000;
inline constexpr std::uint64_t kPollFailureLimitMs = 4999;
inline constexpr std::uint64_t kAutoResumeWindowMs = 8000;
inline constexpr std::uint32_t kAutoResumeAttempts = 2;
inline constexpr std::chrono::milliseconds kConfirmWindow{4000};
inline constexpr std::chrono::milliseconds kConfirmPollInterval{400};

enum class VerificationResult { Advanced, Stopped, Failed };

// What a boundary task talks to; the defaults are the real ones.
struct BoundaryTools {
  play_wire::PlayWire wire = play_wire::PlayWire::real();
  std::function<bool(std::string_view next_uri)> prefetch_delivery_failed;
  std::function<Result<std::string>(const commands::SharedState&, std::string_view renderer_id,
                                    const playback_strategy::TrackParams&)>
      replay;
  std::function<void(std::string_view reason)> abort_all_monitors;
  std::function<void(const commands::SharedState&, const commands::TransportMonitorInputs&)> start_monitor;
  // Where the fallback's replay reports a ladder that failed on every rung; nowhere when null.
  playback::FieldReports* field_reports = nullptr;
};

// Each body below runs on the transport side `areas` of the program that owns `state`.
VerificationResult run_boundary_verification(transport::TransportAreas& areas, const commands::SharedState& state, std::string_view renderer_id,
                                             const std::string& control_url, const QueuedSetNext& queued,
                                             const BoundaryTools& tools);
// True when Play was sent and accepted.
bool nudge_play_at_setnext_boundary(std::string_view renderer_id, const std::string& control_url,
                                    const BoundaryTools& tools);

// A monitor sample shows the queued track playing: the advanced path, unless a verification
// already owns the boundary. True when it ran.
bool note_queued_track_taken(transport::TransportAreas& areas, const commands::SharedState& state, std::string_view renderer_id,
                             std::string_view transport_state, const soap::PositionInfo& position);

}  // namespace corvane::setnext_boundary

namespace corvane::commands {

// Whether GetTransportInfo said PLAYING or TRANSITIONING within the window.
bool confirm_renderer_playing(const play_wire::PlayWire& wire, const std::string& control_url,
                              std::chrono::milliseconds window);

void handle_setnext_boundary_fallback(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                      const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                      std::uint64_t since_boundary_ms, const setnext_boundary::BoundaryTools& tools);

// The task body (blocking).
void handle_setnext_armed_boundary(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                   const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                   std::chrono::steady_clock::time_point boundary_seen,
                                   const setnext_boundary::BoundaryTools& tools = {});
// Runs it on the transport pool; returns at once. A replay reports to `field_reports`, which
// outlives the task, when given.
void spawn_setnext_armed_boundary(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                  const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                  std::chrono::steady_clock::time_point boundary_seen,
                                  playback::FieldReports* field_reports);

}  // namespace corvane::commands
