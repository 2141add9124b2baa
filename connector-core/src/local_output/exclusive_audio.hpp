#pragma once
// The exclusive playback engine: one session at a time on one of the computer's own outputs,
// held so that nothing else plays on it, fed by one producer through the sample ring and
// written by the session's own writer thread in the device's integer format (bit-transparent
// PCM, or DoP), or DSD decimated to PCM.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/incident_outbox.hpp"
#include "common/result.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/default_output_restore.hpp"
#include "local_output/exclusive_http_source.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "local_output/hog_mode.hpp"

namespace corvane::local_output {

struct ExclusivePlaybackState {
  bool is_playing = false;
  double position_secs = 0;
  double duration_secs = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t channels = 0;
  bool is_buffering = false;
  std::string dsd_output_mode = "none";
  std::uint32_t source_dsd_rate_hz = 0;
  bool ended = false;
  // Why the session stopped before its end ("device_lost", "decode_failed: …"); empty otherwise.
  std::string end_reason;
  // The device format in force ("S24_3LE"); empty with no session.
  std::string device_format;
  std::uint64_t underrun_samples = 0;
  std::uint64_t device_underruns = 0;
};
nlohmann::json to_json(const ExclusivePlaybackState& state);

struct PlayRequest {
  audio_devices::DeviceIdentity device;
  std::string device_key;
  std::string url;
  std::uint32_t sample_rate = 0;  // the DSD rate for DSD
  std::uint32_t bit_depth = 0;
  bool use_dop = false;
  bool is_dsd = false;
  bool force_shared = false;
  // Where a DoP open aborted at one of its gates is reported as the device's incident; none:
  // it is logged only.
  std::shared_ptr<incident_reports::IncidentOutbox> incidents;
  // Admits each connection the download of a remote `url` opens, its redirects' included: the
  // URL comes from the page, and without it the download would fetch from this computer's own
  // services. The program's plays always set it; none admits any connection.
  HttpConnectJudge judge_connection;
};

struct EngineOptions {
  std::chrono::milliseconds open_limit{5000};
  // How long the producer may take to tell the stream's format before the open gives up.
  std::chrono::milliseconds format_limit{8000};
  double prefill_seconds = 5.0;
  // Told once when a session ends before its end, with the reason (from the writer thread).
  std::function<void(const std::string& reason)> on_session_ended;
};

class ExclusiveAudioEngine {
 public:
  explicit ExclusiveAudioEngine(EngineOptions options = {});
  ~ExclusiveAudioEngine();
  ExclusiveAudioEngine(const ExclusiveAudioEngine&) = delete;
  ExclusiveAudioEngine& operator=(const ExclusiveAudioEngine&) = delete;

  // Blocking: returns once the session is installed (or the same source is already live).
  Status play_with_mode(PlayRequest request);
  Status pause();
  Status resume();
  Status stop();
  // Ends the live session and frees the device; ok with or without one.
  Status dispose_session();
  ExclusivePlaybackState get_state() const;
  // Whether the live session holds the device of this uid.
  bool holds(std::string_view uid) const;
  // The live session plays this source (up to its query), or is still filling for it.
  bool is_live_source(std::string_view url) const;
  // Records `source` as what the live session was asked to play: the URL the caller was given,
  // which for a library file is the proxy's stream URL, not the file the session reads.
  void note_live_session(std::string_view source);
  // The live session was asked for this source (up to its query) and plays it, or still fills
  // for it: a repeated play of it needs no reopen.
  bool plays_live_source(std::string_view source) const;
  void set_session_ended_callback(std::function<void(const std::string& reason)> callback);
  // The system default captured before a session switched it, put back when the session ends.
  default_output_restore::DefaultOutputRestore& default_output() { return default_output_; }
  ExclusiveOpenMemory& open_memory() { return open_memory_; }
  // The computer's outputs, as this program sees and chooses them.
  platform::audio_output::AudioOutputs& outputs() { return *outputs_; }
  // The devices held for this program before a session takes one over.
  audio_devices::HogHolds& hog_holds() { return hog_holds_; }
  // The downloads of remote sources: a probe of a stream's first bytes shares the one its
  // session then plays.
  HttpDownloads& downloads() { return downloads_; }

  struct Session;

 private:
  std::shared_ptr<Session> take_session_locked();
  Result<std::shared_ptr<Session>> open_session(const PlayRequest& request);
  bool is_live(const Session& session) const;

  EngineOptions options_;
  // Shared with a device open given up after its limit, which may finish after the engine.
  const std::shared_ptr<platform::audio_output::AudioOutputs> outputs_;
  // Before the session: its producer reads the downloads and its open takes a held device.
  audio_devices::HogHolds hog_holds_;
  HttpDownloads downloads_;
  std::mutex play_mutex_;  // one play at a time, open included
  mutable std::mutex mutex_;  // guards session_, generation_, options_.on_session_ended
  std::shared_ptr<Session> session_;
  std::uint64_t generation_ = 0;
  default_output_restore::DefaultOutputRestore default_output_;
  ExclusiveOpenMemory open_memory_;
};

// Equal up to the first "?" or "#" of each; never for an empty first URL.
bool sources_match(std::string_view live, std::string_view requested);

}  // namespace corvane::local_output
