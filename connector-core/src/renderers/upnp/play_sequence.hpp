#pragma once
// The SOAP side of starting playback on a UPnP renderer, after SetAVTransportURI: bounded
// waits while the renderer reports TRANSITIONING, the wait for a new URI to load, Play with a
// busy hold of at most 30 s, the confirmation that playback started (with the hold after a
// stuck transition and, last, the wedge recovery: Stop, SetAVTransportURI, Play again), and
// SetNextAVTransportURI. Blocking: callers run a sequence on the blocking pool. Every wait is
// bounded; a renderer that never answers ends each exchange with the SOAP client's limit.
//
// The texts beginning "device_error: " are matched by the play and track-advance code
// ("device_error: renderer rejected stream", "device_error: renderer never confirmed
// PLAYING"); keep their beginnings exact.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "upnp/avtransport_client.hpp"
#include "model/device_profile.hpp"

namespace corvane::soap {

inline constexpr std::uint64_t kRecoveryWaitMs = 8000;
inline constexpr std::uint64_t kTransitionPollMs = 500;
inline constexpr int kUriLoadPolls = 10;
inline constexpr std::uint64_t kUriLoadPollMs = 200;
inline constexpr std::uint64_t kBusyHoldCeilingMs = 30000;
inline constexpr int kMaxPlayRequests = 2;
inline constexpr int kBusyRetryAttempts = 3;
inline constexpr std::string_view kBusyHoldLabel = "transition_busy_hold";

// Who the renderer is, for the confirmation wait: its name for the log and the record's device
// profile for the vendor rules; an empty identity has neither.
struct RendererIdentity {
  std::string name;
  device_profile::DeviceProfile profile;
};

// What the confirmation wait after Play concluded. Unreachable: no poll was answered at all,
// which says nothing about the stream.
struct PlayConfirmOutcome {
  enum class Kind { Confirmed, StillTransitioning, Rejected, Unreachable };
  Kind kind = Kind::Rejected;
  std::string state;  // empty for StillTransitioning
  std::uint64_t elapsed_ms = 0;
};

struct ConfirmSample {
  std::uint64_t elapsed_ms = 0;
  std::string state;
};

struct ConfirmClass {
  enum class Kind { Playing, StillTransitioning, Other };
  Kind kind = Kind::Other;
  std::uint64_t elapsed_ms = 0;
  std::string state;
  bool operator==(const ConfirmClass&) const = default;
};

// The wire, time and the play-request side. Members left unset take the defaults noted;
// the three without a default must be filled by the play-request code before a sequence that
// needs them runs, else that sequence fails naming the member.
struct PlaySequenceServices {
  // One AVTransport action, for a road of the caller's own (a fake). Unset: each client posts
  // straight to its control URL, its requests ended by `cancellation`.
  std::function<Result<std::string>(const std::string& control_url, std::string_view action,
                                    std::string_view argument_xml)>
      send_action;
  std::shared_ptr<CancellationToken> cancellation;
  // The program's renderer clients: the AVTransport actions to a renderer known at the control
  // URL go through its own client. Unset, or no renderer known there: a client built for the call.
  std::shared_ptr<const renderer_clients::RendererClientsTable> clients;
  // Default: the monotonic clock and a thread sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Default: emit_transition_busy_hold.
  std::function<void(std::uint64_t elapsed_ms, std::uint64_t wait_ms)> emit_transition_busy_hold;
  // The play request's confirmation wait after Play. No default.
  std::function<PlayConfirmOutcome(const std::string& control_url, const RendererIdentity& renderer,
                                   const std::string& stream_uri)>
      poll_transport_after_play;
  // Whether the proxy session behind a stream URL failed its transcode. No default.
  std::function<bool(const std::string& stream_uri)> network_session_transcode_failed;
  // Schedules a diagnostics snapshot for the trigger, with no device. No default.
  std::function<void(std::string_view trigger)> schedule_incident_snapshot;
};

// One observation of a hold: the "transition_busy_hold" info line and warn beacon (elapsed ms,
// wait ms, the 30000 ms ceiling and the beacon context), whichever road waits.
void emit_transition_busy_hold(std::uint64_t elapsed_ms, std::uint64_t wait_ms);

// "device_error: transition_busy_hold exhausted after {elapsed}ms (ceiling_ms=30000)".
std::string hold_exhausted_error(std::uint64_t elapsed_ms);

// The failure of a confirmation whose every poll went unanswered; classed as transient.
std::string unreachable_confirm_error(std::uint64_t elapsed_ms);

// The transport states seen while confirming, judged: any PLAYING wins, else a last
// TRANSITIONING, else the last state; no samples is (Other, 0, "STOPPED").
ConfirmClass classify_play_confirm_states(const std::vector<ConfirmSample>& samples);

class PlaySequence {
 public:
  explicit PlaySequence(PlaySequenceServices services = {});

  // Success once the state is anything but TRANSITIONING; a budget of 0 fails at once with
  // the 8000 ms text. A failed state query ends the wait with its text.
  Status wait_for_transport_not_transitioning_ms(const std::string& control_url, std::uint64_t budget_ms) const;
  Status wait_for_transport_not_transitioning(const std::string& control_url) const;
  // Up to 10 polls 200 ms apart until STOPPED, PAUSED_PLAYBACK or PLAYING; never fails.
  void wait_for_uri_loaded(const std::string& control_url) const;
  // Play under the busy hold: at most 2 Play requests within 30 s.
  Status upnp_play_with_retry(const std::string& control_url) const;
  Status confirm_upnp_play_started(const std::string& control_url, const std::string& stream_uri,
                                   const std::string& metadata, const RendererIdentity& renderer) const;
  Status upnp_wedge_recovery(const std::string& control_url, const std::string& stream_uri,
                             const std::string& metadata) const;
  // An action retried up to 3 times while its fault names 701 or 715; "{label} failed: {}".
  Status soap_action_retry_transition_busy(
      const std::string& control_url, std::string_view label,
      const std::function<Result<std::string>(const upnp::AvTransportClient&)>& send) const;
  // `uri` is escaped on the way, `escaped_metadata` goes out as given; an empty `uri` clears a
  // queued next track.
  Status set_next_av_transport_uri(const std::string& control_url, std::string_view uri,
                                   std::string_view escaped_metadata, std::string_view renderer_label) const;

 private:
  Result<std::string> transport_state(const std::string& control_url) const;
  upnp::AvTransportClient avtransport(const std::string& control_url) const;
  std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) const;
  Status hold_after_transitioning_stuck(const std::string& control_url, const std::string& stream_uri,
                                        const std::string& metadata, const RendererIdentity& renderer,
                                        std::uint64_t confirm_elapsed_ms) const;
  // A PLAYING answer after the hold goes through the confirmation wait again for its proof.
  Status confirm_playing_after_hold(const std::string& control_url, const std::string& stream_uri,
                                    const RendererIdentity& renderer) const;
  Status rejected_stream_failure(const PlayConfirmOutcome& outcome, const std::string& stream_uri) const;
  Status check_services(std::initializer_list<std::pair<bool, std::string_view>> members) const;

  PlaySequenceServices services_;
};

}  // namespace corvane::soap
