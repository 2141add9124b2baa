#include "local_output/exclusive_audio.hpp"

#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/dsd_decimator.hpp"
#include "audio/dsd_demuxer.hpp"
#include "common/ascii.hpp"
#include "common/thread_name.hpp"
#include "local_output/bit_transparency.hpp"
#include "local_output/default_output_restore.hpp"
#include "local_output/device_writer.hpp"
#include "local_output/dop_abort_report.hpp"
#include "local_output/dop_physical_format.hpp"
#include "local_output/exclusive_macos_open.hpp"
#include "local_output/hog_gate.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "local_output/hog_mode.hpp"
#include "local_output/sample_producers.hpp"
#include "logging/logging.hpp"

namespace corvane::local_output {

namespace ao = platform::audio_output;

namespace {

constexpr std::string_view kDopNeedsOneDac =
    "exclusive_hog_unavailable: select the DAC directly, not an aggregate or multi-output device";

bool is_aggregate_or_multi_output(const audio_devices::DeviceIdentity& device) {
  if (device.transport_type == "aggregate") return true;
  const std::string name = ascii::lower(device.name);
  return name.find("aggregate") != std::string::npos || name.find("multi-output") != std::string::npos ||
         name.find("multi output") != std::string::npos;
}

constexpr std::string_view kExclusiveAudioTarget = "corvane_connector_core::exclusive_audio";
constexpr std::string_view kTimeoutPrefix = "exclusive_open_timeout:";

enum class Kind { Pcm, Dop, Decimated };

std::string_view mode_text(Kind kind) {
  switch (kind) {
    case Kind::Dop: return "dop";
    case Kind::Decimated: return "decimated_pcm";
    case Kind::Pcm: return "none";
  }
  return "none";
}

// Opens the device on a thread of its own under a time limit. An open that finishes after the
// limit closes what it opened: nobody is waiting for it any more.
Result<std::unique_ptr<ao::DeviceHandle>> timed_open(std::shared_ptr<ao::AudioOutputs> outputs,
                                                     const ao::OutputDevice& device, std::chrono::milliseconds limit,
                                                     std::string_view label,
                                                     exclusive_macos_open::Clock::time_point started) {
  struct Pending {
    std::mutex mutex;  // guards result and abandoned
    std::condition_variable done;
    std::optional<Result<std::unique_ptr<ao::DeviceHandle>>> result;
    bool abandoned = false;
  };
  auto pending = std::make_shared<Pending>();
  // Left to itself past the limit (a device that never answers would hold any joiner): it
  // touches only `pending` and the outputs, both of which it shares.
  std::thread([pending, outputs = std::move(outputs), device, started] {
    thread_name::set_current("exclusive-open");
    auto opened = [&] {
      const exclusive_macos_open::OpenTrace trace(started);
      return outputs->open(device, exclusive_macos_open::step_trace());
    }();
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned) return;  // `opened` closes the device as it goes
    pending->result.emplace(std::move(opened));
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return Error(std::string(kTimeoutPrefix) + " " + std::string(label) +
                 " exclusive hardware open exceeded 5s (the device did not answer)");
  }
  return std::move(*pending->result);
}

}  // namespace

struct ExclusiveAudioEngine::Session {
  std::string source_url;
  // What the caller was asked to play (the live session's key for a repeated play); guarded by
  // the engine's mutex once the session is installed.
  std::string live_source;
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  Kind kind = Kind::Pcm;
  std::uint32_t source_dsd_rate_hz = 0;
  std::string device_uid;
  std::string device_address;
  bool shared_fallback = false;
  // The DoP open read back this process as the device's holder.
  bool hogged = false;
  // Touched by the opening play, then by the writer only, then by teardown after the join.
  std::unique_ptr<ao::DeviceHandle> device;
  std::atomic<bool> device_open{false};
  ao::StreamFormat format;
  std::jthread producer;
  std::jthread writer;

  // Stops the writer and the producer, then lets the device go.
  void teardown() {
    shared->stop_requested->store(true, std::memory_order_release);
    shared->playing.store(false, std::memory_order_release);
    if (writer.joinable()) writer.join();
    if (producer.joinable()) producer.join();
    release_device();
  }

  void release_device() {
    const bool held = device != nullptr;
    device.reset();
    device_open.store(false, std::memory_order_release);
    if (held && hogged) CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DoP hog released on device {}", device_address);
  }
};

ExclusiveAudioEngine::ExclusiveAudioEngine(EngineOptions options)
    : options_(std::move(options)),
      outputs_(ao::make_system_audio_outputs()),
      default_output_(*outputs_) {}

ExclusiveAudioEngine::~ExclusiveAudioEngine() {
  if (auto session = take_session_locked()) session->teardown();
}

void ExclusiveAudioEngine::set_session_ended_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mutex_);
  options_.on_session_ended = std::move(callback);
}

std::shared_ptr<ExclusiveAudioEngine::Session> ExclusiveAudioEngine::take_session_locked() {
  std::lock_guard lock(mutex_);
  ++generation_;
  return std::exchange(session_, nullptr);
}

bool sources_match(std::string_view live, std::string_view requested) {
  if (live.empty()) return false;
  const auto cut = [](std::string_view url) { return url.substr(0, url.find_first_of("?#")); };
  return cut(live) == cut(requested);
}

Status ExclusiveAudioEngine::dispose_session() {
  auto session = take_session_locked();
  if (!session) return {};
  session->teardown();
  CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Stopped and disposed");
  return {};
}

Status ExclusiveAudioEngine::stop() {
  if (auto disposed = dispose_session(); !disposed && !disposed.error().message.starts_with(kTimeoutPrefix)) {
    return disposed;
  }
  (void)default_output_.restore_captured_default_guarded();
  return {};
}

Status ExclusiveAudioEngine::pause() {
  std::lock_guard lock(mutex_);
  if (!session_) return Error("No active exclusive playback");
  session_->shared->muted.store(true, std::memory_order_release);
  session_->shared->playing.store(false, std::memory_order_release);
  CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Paused");
  return {};
}

Status ExclusiveAudioEngine::resume() {
  std::lock_guard lock(mutex_);
  if (!session_) return Error("No active exclusive playback");
  session_->shared->muted.store(false, std::memory_order_release);
  if (!session_->device_open.load()) return Error("Failed to resume AudioUnit (error the device is gone)");
  session_->shared->playing.store(true, std::memory_order_release);
  CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Resumed");
  return {};
}

ExclusivePlaybackState ExclusiveAudioEngine::get_state() const {
  std::lock_guard lock(mutex_);
  ExclusivePlaybackState state;
  if (!session_) return state;
  const SessionShared& shared = *session_->shared;
  const double rate = shared.output_rate.load();
  const double channels = std::max<std::uint32_t>(1, shared.channels.load());
  state.is_playing = shared.playing.load();
  state.sample_rate = shared.output_rate.load();
  state.bit_depth = shared.bit_depth.load();
  state.channels = shared.channels.load();
  if (rate > 0) {
    state.position_secs = static_cast<double>(shared.samples_played.load()) / (rate * channels);
    state.duration_secs = static_cast<double>(shared.total_samples.load()) / (rate * channels);
  }
  state.is_buffering = shared.buffering.load();
  state.dsd_output_mode = std::string(mode_text(session_->kind));
  state.source_dsd_rate_hz = session_->source_dsd_rate_hz;
  state.end_reason = shared.end_reason();
  state.ended = shared.producer_done.load() && shared.ring->is_drained() && !shared.buffering.load() &&
                state.end_reason.empty();
  state.device_format = session_->shared_fallback ? "FLOAT_LE" : std::string(alsa::format_name(session_->format.format));
  state.underrun_samples = shared.underrun_samples.load();
  state.device_underruns = shared.device_underruns.load();
  return state;
}

bool ExclusiveAudioEngine::holds(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  return session_ && session_->device_open.load() && !uid.empty() && session_->device_uid == uid;
}

bool ExclusiveAudioEngine::is_live(const Session& session) const {
  const SessionShared& shared = *session.shared;
  return shared.playing.load() || (shared.buffering.load() && !shared.producer_done.load());
}

bool ExclusiveAudioEngine::is_live_source(std::string_view url) const {
  std::lock_guard lock(mutex_);
  return session_ && sources_match(session_->source_url, url) && is_live(*session_);
}

void ExclusiveAudioEngine::note_live_session(std::string_view source) {
  std::lock_guard lock(mutex_);
  if (session_) session_->live_source = std::string(source);
}

bool ExclusiveAudioEngine::plays_live_source(std::string_view source) const {
  std::lock_guard lock(mutex_);
  return session_ && sources_match(session_->live_source, source) && is_live(*session_);
}

nlohmann::json to_json(const ExclusivePlaybackState& state) {
  nlohmann::ordered_json json;
  json["is_playing"] = state.is_playing;
  json["position_secs"] = state.position_secs;
  json["duration_secs"] = state.duration_secs;
  json["sample_rate"] = state.sample_rate;
  json["bit_depth"] = state.bit_depth;
  json["channels"] = state.channels;
  json["is_buffering"] = state.is_buffering;
  json["dsd_output_mode"] = state.dsd_output_mode;
  json["source_dsd_rate_hz"] = state.source_dsd_rate_hz;
  json["ended"] = state.ended;
  json["end_reason"] = state.end_reason;
  json["device_format"] = state.device_format;
  json["underrun_samples"] = state.underrun_samples;
  json["device_underruns"] = state.device_underruns;
  return nlohmann::json::parse(json.dump());
}

Status ExclusiveAudioEngine::play_with_mode(PlayRequest request) {
  std::lock_guard play_lock(play_mutex_);
  if (is_live_source(request.url)) {
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] source already live — not restarting");
    return {};
  }
  // A new track supersedes the live one: that is no failed open and keeps the exclusive road.
  (void)dispose_session();
  // A fallback report tells of the open that staged it: an earlier one, left untaken, would be
  // told as this open's.
  (void)open_memory_.take_pending_open_report();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  auto opened = open_session(request);
  if (!opened) return std::move(opened).error();
  auto session = std::move(*opened);
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    // A stop came while this play was opening: it wins.
    session->teardown();
    return Error("exclusive play cancelled by stop");
  }
  session_ = std::move(session);
  return {};
}

Result<std::shared_ptr<ExclusiveAudioEngine::Session>> ExclusiveAudioEngine::open_session(const PlayRequest& request) {
  auto session = std::make_shared<Session>();
  session->source_url = request.url;
  session->live_source = request.url;
  session->device_uid = request.device.uid;
  const bool is_dsd = request.is_dsd || dsd_demuxer::is_dsd_url(request.url);
  SessionShared& shared = *session->shared;
  shared.prefill_seconds = options_.prefill_seconds;
  if (is_dsd) {
    session->source_dsd_rate_hz = request.sample_rate;
    if (request.use_dop) {
      session->kind = Kind::Dop;
      shared.output_rate.store(request.sample_rate >> 4);
      shared.bit_depth.store(24);
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DSD DoP: {}Hz DSD → {}Hz carrier", request.sample_rate,
                       request.sample_rate >> 4);
    } else {
      session->kind = Kind::Decimated;
      shared.output_rate.store(dsd_demuxer::plan_decimation(request.sample_rate).output_rate);
      shared.bit_depth.store(32);
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DSD decimation: {}Hz → {}Hz PCM", request.sample_rate,
                       shared.output_rate.load());
    }
  } else {
    shared.output_rate.store(request.sample_rate);
    shared.bit_depth.store(request.bit_depth);
  }

  // The producer starts first: it learns the stream's real format, which the device is opened
  // at, and fills the ring meanwhile.
  std::function<void(const std::string&)> on_ended;
  {
    std::lock_guard lock(mutex_);
    on_ended = options_.on_session_ended;
  }
  const Kind kind = session->kind;
  // The engine outlives the producer: a session is torn down (the producer joined) before the
  // engine's downloads go.
  session->producer = std::jthread([shared = session->shared, url = request.url, judge = request.judge_connection, kind,
                                    &downloads = downloads_] {
    thread_name::set_current("exclusive-producer");
    Status produced;
    switch (kind) {
      case Kind::Dop: produced = encode_dsd_to_dop_ring(downloads, judge, url, *shared); break;
      case Kind::Decimated: produced = decode_dsd_to_ring_blocking(downloads, judge, url, *shared); break;
      case Kind::Pcm: produced = decode_pcm_to_ring_blocking(downloads, judge, "ExclusiveAudio", url, *shared); break;
    }
    if (produced) {
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] {}", kind == Kind::Dop         ? "DSD DoP encode complete"
                                                       : kind == Kind::Decimated ? "DSD decimation complete"
                                                                                 : "Decode complete");
    } else if (!shared->is_stopping()) {
      CORVANE_LOG_ERROR(kExclusiveAudioTarget, "[ExclusiveAudio] {}: {}", kind == Kind::Dop         ? "DSD DoP encode error"
                                                            : kind == Kind::Decimated ? "DSD decimation error"
                                                                                      : "Decode error",
                        produced.error().message);
      // The writer tells of it: at once when nothing was ever written, else after playing out
      // what the stream gave.
      shared->set_end_reason("decode_failed: " + produced.error().message);
    }
    shared->producer_done.store(true, std::memory_order_release);
  });

  const auto format_deadline = std::chrono::steady_clock::now() + options_.format_limit;
  while (!shared.format_known.load(std::memory_order_acquire) && !shared.producer_done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= format_deadline) {
      session->teardown();
      return Error("exclusive_stream_format: the stream told no format within " +
                   std::to_string(options_.format_limit.count() / 1000) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!shared.format_known.load()) {
    std::string reason = shared.end_reason();
    session->teardown();
    if (reason.starts_with("decode_failed: ")) reason.erase(0, 15);
    return Error(reason.empty() ? "No audio track found" : reason);
  }

  const std::uint32_t rate = shared.output_rate.load();
  const unsigned channels = std::max<std::uint32_t>(1, shared.channels.load());
  const std::string_view label = kind == Kind::Dop ? "DoP" : "PCM";
  // DoP words must reach one DAC untouched: a device that mixes or splits its stream for
  // several (an aggregate or multi-output device) is refused before anything is opened.
  if (kind == Kind::Dop) {
    CORVANE_LOG_INFO(kExclusiveAudioTarget,
                     "[exclusive] device_identity requested=\"{}\" resolved=\"{}\" id={} uid=\"{}\" transport={}",
                     request.device_key, request.device.name, request.device.device.address, request.device.uid,
                     request.device.transport_type);
  }
  if (kind == Kind::Dop && is_aggregate_or_multi_output(request.device)) {
    session->teardown();
    // What the system lists beside it tells which DAC the user meant.
    audio_devices::log_hog_probe_on_failure(hog_holds_, *outputs_, request.device);
    return Error(std::string(kDopNeedsOneDac));
  }
  session->device_address = request.device.device.address;
  const std::string& address = session->device_address;
  // Every step of the open, on this thread and on the open's own, counts from here.
  const auto open_started = exclusive_macos_open::Clock::now();
  exclusive_macos_open::OpenTrace open_trace(open_started);
  const auto step_log = exclusive_macos_open::step_trace();
  // Another program holds the device: no exclusive play, and a fleet incident of the device.
  const auto hog_unavailable = [&](std::string error) -> Result<std::shared_ptr<Session>> {
    session->teardown();
    if (request.incidents) {
      request.incidents->schedule_incident_snapshot_for_device("exclusive_hog_unavailable", request.device.uid);
    }
    return Error(std::move(error));
  };

  // The system default is held like any other device: holding its hw: device moves no default
  // on ALSA, so only the caller or a stalled open sends a play to the shared mixer.
  bool use_shared = request.force_shared;
  std::unique_ptr<ao::DeviceHandle> device;
  if (!use_shared) {
    if (kind == Kind::Dop) {
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[Hog] has_property={} settable={} — advisory", request.device.device.can_hold,
                       request.device.device.can_hold);
      // The default before the first hold is the one a stop puts back.
      if (request.device.device.can_hold) default_output_.capture_live_default_once();
    }
    device = take_held_device(hog_holds_, request.device.uid);
    if (!device) {
      auto opened = timed_open(outputs_, request.device.device, options_.open_limit, label, open_started);
      if (opened) {
        device = std::move(*opened);
      } else if (opened.error().message.starts_with(kTimeoutPrefix)) {
        CORVANE_LOG_WARN(kExclusiveAudioTarget, "[ExclusiveAudio] {} — retrying through the shared mixer",
                         opened.error().message);
        (void)default_output_.restore_captured_default_guarded();
        use_shared = true;
      } else if (opened.error().code == ao::kBusy) {
        const std::string status = hog_gate::os_status_label(-EBUSY);
        CORVANE_LOG_WARN(kExclusiveAudioTarget, "[Hog] SET failed status={}", status);
        audio_devices::log_hog_probe_on_failure(hog_holds_, *outputs_, request.device);
        return hog_unavailable("exclusive_hog_unavailable: hog SET failed on \"" + request.device.name + "\" (id=" +
                               address + ", status=" + status + ")");
      } else {
        session->teardown();
        return std::move(opened).error();
      }
    }
  }
  if (use_shared) {
    open_trace.restart();
    exclusive_macos_open::log_coreaudio_step("skip_nominal_sample_rate_shared_mixer", 0);
    auto opened = outputs_->open_shared(request.device.device, step_log);
    if (!opened) {
      session->teardown();
      return std::move(opened).error();
    }
    device = std::move(*opened);
  }
  default_output_.note_open_device(request.device.name, request.device.uid);
  // Lets go of the device before the session holds it, telling the end of a verified hold.
  const auto release_opened = [&] {
    device.reset();
    if (session->hogged) {
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DoP hog released on device {}", address);
    }
  };

  if (kind == Kind::Dop && !use_shared) {
    // The readback of the hold: the system itself tells who has the device now.
    const int holder = device->holder_pid();
    exclusive_macos_open::log_coreaudio_step("hog_mode_readback", holder > 0 ? 0 : holder);
    if (holder > 0) {
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[Hog] readback pid={} (expected my_pid={})", holder, ::getpid());
      if (holder != ::getpid()) {
        release_opened();
        return hog_unavailable("exclusive_hog_unavailable: hog readback pid=" + std::to_string(holder) + ", expected " +
                               std::to_string(::getpid()) + " on \"" + request.device.name + "\" (id=" + address + ")");
      }
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DoP hog verified (pid={}, device_id={})", holder, address);
      session->hogged = true;
    } else {
      const std::string status = hog_gate::os_status_label(holder);
      CORVANE_LOG_WARN(kExclusiveAudioTarget, "[Hog] readback failed status={}", status);
      if (holder != -ENOENT) {
        release_opened();
        return hog_unavailable("exclusive_hog_unavailable: hog readback failed on \"" + request.device.name +
                               "\" (id=" + address + ", status=" + status + ")");
      }
      // A PCM with no kernel status of its own (a plugin over the card): held all the same.
      CORVANE_LOG_INFO(kExclusiveAudioTarget, "[Hog] readback failed status={} — proceeding without hog (DoP)", status);
    }
  }

  std::optional<exclusive_audio::DopPhysicalFormatAttempt> attempt;
  std::string dop_label;
  std::uint32_t dop_stream = 0;
  if (use_shared) {
    session->format = {ao::SampleFormat::FLOAT_LE, rate, channels};
    if (auto configured = device->configure(session->format, step_log); !configured) {
      session->teardown();
      return Error("Failed to set stream format (error " + configured.error().message + ")");
    }
    CORVANE_LOG_INFO(kExclusiveAudioTarget,
                     "[ExclusiveAudio] shared PCM opened: device={}, rate={}Hz, ch={}, float32 interleaved", address,
                     rate, channels);
  } else if (kind == Kind::Dop) {
    auto set = exclusive_audio::set_dop_physical_format_with_retry(*device, request.device, rate, channels);
    if (!set) {
      release_opened();
      session->teardown();
      const std::string& error = set.error().message;
      const bool unprepared = set.error().code == exclusive_audio::kPrepareFailed;
      if (unprepared || error.starts_with("exclusive_format_unsupported:") ||
          error.starts_with("exclusive_physical_format:")) {
        exclusive_audio::report_dop_abort(*outputs_,
                                          unprepared ? exclusive_audio::kGateInitialize
                                                     : exclusive_audio::kGatePhysicalFormat,
                                          request.device, error, request.incidents.get());
      }
      return std::move(set).error();
    }
    session->format = {set->view.format, rate, set->view.channels_per_frame};
    attempt = std::move(set->attempt);
    dop_label = set->sample_format;
    dop_stream = set->stream_id;
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Device nominal rate set to {} Hz (DoP required)", rate);
  } else {
    const auto format = choose_pcm_format(device->accepted_formats(), std::max<std::uint32_t>(1, shared.bit_depth.load()),
                                          rate, channels);
    const auto rate_refused = [&](const std::string& why) {
      CORVANE_LOG_WARN(kExclusiveAudioTarget, "[ExclusiveAudio] Could not set nominal rate to {} Hz (error {})", rate, why);
    };
    if (!format) {
      rate_refused("the device accepts no integer format there");
      session->teardown();
      return Error("exclusive_nominal_rate: Could not set nominal rate to " + std::to_string(rate) +
                   " Hz (error the device accepts no integer format there)");
    }
    session->format = {*format, rate, channels};
    int rate_status = 0;
    const auto configured = device->configure(session->format, [&](std::string_view step, int status) {
      step_log(step, status);
      if (step == "snd_pcm_hw_params_set_rate") rate_status = status;
    });
    if (!configured) {
      // The rate is one of the hardware parameters: refused, the device has no configuration to
      // play on, and no resampling stands in for it in an exclusive open.
      if (rate_status != 0) rate_refused(hog_gate::os_status_label(rate_status));
      session->teardown();
      return Error("exclusive_nominal_rate: Could not set nominal rate to " + std::to_string(rate) + " Hz (error " +
                   configured.error().message + ")");
    }
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Device nominal rate set to {} Hz", rate);
  }

  // A DoP open that fails past its format choice is reported with what the device answered.
  const auto fail_open = [&](std::string_view gate, std::string error) -> Result<std::shared_ptr<Session>> {
    release_opened();
    session->teardown();
    if (kind == Kind::Dop) {
      exclusive_audio::report_dop_abort(*outputs_, gate, request.device, error, request.incidents.get(),
                                        attempt ? &*attempt : nullptr);
    }
    return Error(std::move(error));
  };
  const auto readback = device->readback();
  if (!readback) {
    return fail_open(exclusive_audio::kGateReadback,
                     "exclusive_readback: format read failed (" + readback.error().message + ")");
  }
  if (*readback != session->format) {
    return fail_open(exclusive_audio::kGateReadback,
                     "exclusive_readback: format mismatch (asked " +
                         std::string(alsa::format_name(session->format.format)) + " @" + std::to_string(rate) +
                         ", device has " + std::string(alsa::format_name(readback->format)) + " @" +
                         std::to_string(readback->rate) + ")");
  }
  if (kind == Kind::Dop && readback->format == ao::SampleFormat::FLOAT_LE) {
    // The shared mixer takes float only: DoP words would not reach the DAC as they are.
    return fail_open(exclusive_audio::kGateReadback, "exclusive_readback: PCM format is float — DoP requires integer");
  }
  std::string start_line;
  if (kind == Kind::Dop) {
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DoP readback — unit={} @{}Hz, physical={} @{:.1f}Hz",
                     dop_label, rate, dop_label, static_cast<double>(readback->rate));
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] DoP physical format set on stream {}: {} @{}Hz (device_id={})",
                     dop_stream, dop_label, rate, address);
    start_line = fmt::format(
        "[ExclusiveAudio] DoP started — hog verified (pid={}), physical={} @{:.1f}kHz, unit={} (device readback)",
        ::getpid(), alsa::format_name(readback->format), readback->rate / 1000.0, dop_label);
  } else if (use_shared) {
    start_line = fmt::format(
        "[ExclusiveAudio] Playback started — exclusive HAL, negotiated=32-bit float @{:.3f}kHz, pipeline=f32 "
        "passthrough (shared mixer fallback)",
        rate / 1000.0);
  } else {
    start_line = fmt::format("[ExclusiveAudio] Playback started — exclusive HAL, negotiated={} @{:.3f}kHz",
                             alsa::format_name(readback->format), readback->rate / 1000.0);
  }
  session->device = std::move(device);
  session->device_open.store(true, std::memory_order_release);
  if (use_shared) {
    session->shared_fallback = true;
    CORVANE_LOG_WARN(kExclusiveAudioTarget, "[ExclusiveAudio] bit-perfect unavailable on this system — playing in shared mode");
    const std::uint32_t bits = request.bit_depth;
    const auto last = open_memory_.last_format_for_device(request.device_key);
    open_memory_.stage_shared_fallback_report(last && (last->sample_rate != rate || last->bit_depth != bits), rate, bits);
    emit_exclusive_fallback_shared_beacon(request.device_key, rate, rate, "macos27_open_timeout");
  } else {
    open_memory_.record_device_format(request.device_key, rate, shared.bit_depth.load());
    // The device's rate is set to the session's now, as a rate set by hand would be.
    std::lock_guard lock(hog_holds_.mutex);
    hog_holds_.nominal_rate.insert_or_assign(request.device.uid, rate);
  }
  Session* owner = session.get();
  // A lost device is let go at once, so that the same device plugged in again can be opened.
  auto release_device = [owner] { owner->release_device(); };
  session->writer = start_device_writer(WriterSetup{session->shared, session->device.get(), session->format,
                                                    kind == Kind::Dop, std::move(start_line), on_ended,
                                                    std::move(release_device)});
  return session;
}

}  // namespace corvane::local_output
