#pragma once
// The AVTransport roads of the UPnP family's pause, resume and seek: Pause (or Stop where the
// renderer pauses by Stop, or after a failed Pause on Rygel, GStreamer and the maker's own),
// the proxy-stream hold of the maker's renderers, the URI re-sent and the seek back on resume,
// and the UPnP seek with its freshly signed local-file stream when the seek fails. What the
// roads need from above this level comes through the call: the program's records, the held
// positions and streams, the play-confirm wait and the local-file signing. Blocking, like the
// commands that run them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/device_profile.hpp"
#include "model/renderer.hpp"
#include "renderers/upnp/play_sequence.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::renderer_driver {
struct DriverCall;
class RendererRecords;
}  // namespace corvane::renderer_driver

namespace corvane::avtransport_roads {

inline constexpr int kTransitionAttempts = 3;
inline constexpr std::chrono::seconds kTransitionRetryWait{1};

inline constexpr std::string_view kOffsetNotApplied =
    "start offset not applied: the stream server of {} cannot start a stream at {}s";

// The pause holds of the program: the position latched when a renderer is paused, what its SOAP
// Pause was seen to do, and the proxy stream held in place of a Pause that does not work.
// Called on the command's thread; safe with or without the state lock.
class PauseHolds {
 public:
  virtual ~PauseHolds() = default;

  // Latches the renderer's position: GetPositionInfo at its control URL, else the last one the
  // transport monitor saw (nothing when neither is known).
  virtual std::optional<std::uint64_t> latch_position(const renderer::Renderer& renderer) = 0;
  // The latched position, forgotten as it is taken.
  virtual std::optional<std::uint64_t> take_latched_position_ms(std::string_view renderer_id) = 0;
  // Whether the renderer's SOAP Pause was seen to work (nothing: never tried).
  virtual std::optional<bool> soap_pause_works(std::string_view renderer_id) = 0;
  virtual void remember_soap_pause(std::string_view renderer_id, bool worked) = 0;
  // Halts the proxy stream the renderer plays and keeps it held with `latched`.
  virtual Status hold_stream(const renderer::Renderer& renderer, std::optional<std::uint64_t> latched) = 0;
};

// The wait after a resume's Play, before it seeks back: the play-confirm polls, reported to the
// program's play diagnostics. Called on the command's thread.
class ResumeWait {
 public:
  virtual ~ResumeWait() = default;

  virtual soap::PlayConfirmOutcome wait_for_playing(const std::string& control_url,
                                                    const soap::RendererIdentity& renderer) = 0;
};

// A local file's stream signed afresh for the renderer, with the DIDL-Lite that describes it.
struct FreshStream {
  std::string stream_uri;
  std::string escaped_didl;
  // The maker's renderers take the target only as the stream's start offset, which no stream
  // server of ours reads: the fallback then refuses (kOffsetNotApplied) and sets nothing.
  bool offset_in_url = false;
};

// The local files a renderer plays through the proxy, for the seek that lost its stream.
// Called on the command's thread.
class LocalFileStreams {
 public:
  virtual ~LocalFileStreams() = default;

  // The renderer's local file registered again and signed for a stream starting at `seconds`.
  virtual Result<FreshStream> sign_fresh_stream(std::string_view renderer_id, std::uint32_t seconds) = 0;
  // The record keeps the stream the renderer holds now.
  virtual void record_last_uri(std::string_view renderer_id, const std::string& uri, const std::string& escaped_didl) = 0;
};

// The "pause_outcome" diagnostic event of a pause: `outcome` "paused" or "pause_failed", and why.
void log_pause_outcome(std::string_view renderer_id, std::string_view renderer_name, std::string_view outcome,
                       std::string_view detail);

bool soap_error_is_http_500(std::string_view error);

// Up to 3 attempts while the error names 701, 1 s apart; `on_retry` (attempt number) before
// each wait. The last error, or `exhausted_text` should the attempts run out otherwise.
Status with_transition_retry(const play_wire::PlayWire& wire, const std::function<Status()>& attempt,
                             const std::function<void(int attempt_number)>& on_retry, std::string_view exhausted_text);

// Rygel and GStreamer renderers and the maker's own, whose failed Pause is followed by Stop:
// told by the control URL and the record's device profile.
bool in_stop_fallback_class(std::string_view control_url, const device_profile::DeviceProfile& profile);

// The Seek target "HH:MM:SS"; hours are not wrapped (360000 s give 100:00:00).
std::string rel_time_target(std::uint32_t seconds);

// Seek (REL_TIME) at the record's control URL, up to three attempts; the maker's renderers, and
// those that answer HTTP 500, are refused with kOffsetNotApplied (their URI set again with a
// start offset would restart the track).
Status seek_rel_time(const play_wire::PlayWire& wire, const renderer::Renderer& record, std::uint32_t seconds);
// The refusal of a start-offset reset: kOffsetNotApplied, or its own text without a URI.
Status refuse_offset_reset(const renderer::Renderer& record, std::uint32_t seconds);

// Play through the records' AVTransport, retried on 701; `log_retries` logs each retry.
Status send_play(renderer_driver::RendererRecords& records, const play_wire::PlayWire& wire,
                 std::string_view renderer_id, bool log_retries);

// The roads, for the renderer of `call`.
Status pause(const renderer_driver::DriverCall& call);
Status resume(const renderer_driver::DriverCall& call);
Status seek(const renderer_driver::DriverCall& call, std::uint32_t seconds);
// The UPnP seek alone, on the record as it stands now; the proxy session keeps the renderer's IP.
Status plain_seek(const renderer_driver::DriverCall& call, std::uint32_t seconds);

}  // namespace corvane::avtransport_roads

namespace corvane::stop_for_pause::resume_seek {

// 0 without a control URL or when the renderer does not answer.
std::uint64_t read_rel_time_ms(const play_wire::PlayWire& wire, const std::optional<std::string>& control_url);
// The beacon names the fixture the renderer's name matched, from its `profile`.
void emit_resume_seek_ignored_beacon(std::string_view renderer_id, std::string_view renderer_name,
                                     const device_profile::DeviceProfile& profile, std::uint64_t latched_ms, std::uint64_t reported_ms, std::uint32_t seek_seconds,
                                     bool retried);

}  // namespace corvane::stop_for_pause::resume_seek
