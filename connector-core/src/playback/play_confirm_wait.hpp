#pragma once
// After Play: did the renderer really start? The transport state is looked at 30 and 100 ms
// after Play, where only a PLAYING answer counts, then polled in 300 ms cycles with every
// answer kept as a sample; the wait stops at a decisive answer or when its budget
// is spent (8 s, stretched to 30 s while the proxy sees the renderer fetching the stream); a
// renderer that sits paused is sent Play once more. Stream-rejecting renderers may answer
// STOPPED for their first 3 s. A wait in which no poll was answered at all ends Unreachable,
// not as a rejected stream. A PLAYING answer counts only with evidence that playback started:
// the proxy saw the renderer fetch a proxied stream (and, for a relayed one, its origin answer
// the proxy: a failed origin ends the wait at once), or the position of any other stream (and
// of DSD served as stored) moved, within 5 s of that answer; the position of a converted
// stream within 5 s of its converted body reaching the renderer. A renderer that meanwhile
// reports STOPPED, NO_MEDIA_PRESENT or an error status has given the stream up: that ends
// the wait at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "playback/playback_areas.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "renderers/upnp/play_sequence.hpp"

namespace corvane::proxy {
struct ProxyRuntime;
}

namespace corvane::play_confirm_wait {

inline constexpr std::uint64_t kPollCycleMs = 300;
// The early looks, in ms after Play (or the repeated Play), before the first full cycle.
inline constexpr std::uint64_t kEarlyPollsMs[] = {30, 100};
// How often the proxy's fetch watch is looked at while a PLAYING answer waits for its proof.
inline constexpr std::uint64_t kFetchCheckMs = 50;
inline constexpr std::uint64_t kGraceMs = 3000;
inline constexpr std::uint64_t kBudgetFloorMs = 8000;
inline constexpr std::uint64_t kBudgetCeilingMs = 30000;
inline constexpr std::uint64_t kStartEvidenceWindowMs = 5000;
// How much longer than the window a relayed stream waits while its origin has not yet answered
// the proxy: the proxy's own limit for that answer, and a margin.
inline constexpr std::uint64_t kOriginVerdictGraceMs = 6000;
inline constexpr std::string_view kPlayingNeverFetched = "PLAYING_NEVER_FETCHED";
inline constexpr std::string_view kPlayingOriginFailed = "PLAYING_ORIGIN_FAILED";
inline constexpr std::string_view kPlayingTranscodeFailed = "PLAYING_TRANSCODE_FAILED";
inline constexpr std::string_view kPlayingPositionStill = "PLAYING_POSITION_STILL";
// GetTransportInfo's CurrentTransportStatus of a renderer that reports a failure.
inline constexpr std::string_view kErrorOccurred = "ERROR_OCCURRED";
inline constexpr std::string_view kStreamRejectedWaitName = "stream_rejected_play_confirm";

using Outcome = soap::PlayConfirmOutcome;
using Sample = soap::ConfirmSample;

struct WaitConfig {
  // Present in stream-rejected mode.
  std::optional<std::string> beacon_name;
  std::uint64_t grace_ms = kGraceMs;
};

// The first decisive sample wins; TRANSITIONING and PAUSED_PLAYBACK (and, in stream-rejected
// mode, STOPPED or NO_MEDIA_PRESENT within the grace) are skipped; all skipped falls back to
// the control client's classification.
Outcome classify_wait_samples(const WaitConfig& config, std::span<const Sample> samples);

// The budget: true when waiting longer is pointless. Sets `extension_logged` (and logs and
// beacons once) when a fetched proxy stream stretches the wait. What the proxy saw of the
// stream's fetches is read from `proxy`, the proxy runtime of the playing program.
bool play_confirm_should_stop_waiting(const proxy::ProxyRuntime& proxy, std::uint64_t elapsed_ms,
                                      const std::optional<std::string>& stream_url, bool& extension_logged);

// The control client's play sequence on the wire, with this confirmation wait, the busy-hold
// beacon, and the transcode record and incident snapshot of `listener` (none: no transcode failure known, no snapshot); `listener` and `proxy`
// are used only while the sequence runs.
soap::PlaySequence play_sequence_on(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                    const proxy::ProxyRuntime& proxy);

Outcome poll_transport_after_play(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                  const proxy::ProxyRuntime& proxy, const std::string& control_url,
                                  const soap::RendererIdentity& renderer,
                                  const std::optional<std::string>& stream_url);

}  // namespace corvane::play_confirm_wait
