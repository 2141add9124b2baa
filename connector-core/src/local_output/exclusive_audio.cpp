#include "local_output/exclusive_audio.hpp"

#include <unistd.h>

#include <condition_variable>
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
                                                     std::string_view label) {
  struct Pending {
    std::mutex mutex;  // guards result and abandoned
    std::condition_variable done;
    std::optional<Result<std::unique_ptr<ao::DeviceHandle>>> result;
    bool abandoned = false;
  };
  auto pending = std::make_shared<Pending>();
  // Left to itself past the limit (a device that never answers would hold any joiner): it
  // touches only `pending` and the outputs, both of which it shares.
  std::thread([pending, outputs = std::move(outputs), device] {
    thread_name::set_current("exclusive-open");
    auto opened = outputs->open(device);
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
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  Kind kind = Kind::Pcm;
  std::uint32_t source_dsd_rate_hz = 0;
  std::string device_uid;
  bool shared_fallback = false;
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
    device.reset();
    device_open.store(false, std::memory_order_release);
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

bool ExclusiveAudioEngine::is_live_source(std::string_view url) const {
  std::lock_guard lock(mutex_);
  if (!session_ || !sources_match(session_->source_url, url)) return false;
  const SessionShared& shared = *session_->shared;
  return shared.playing.load() || (shared.buffering.load() && !shared.producer_done.load());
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
  session->producer = std::jthread([shared = session->shared, url = request.url, kind, &downloads = downloads_] {
    thread_name::set_current("exclusive-producer");
    Status produced;
    switch (kind) {
      case Kind::Dop: produced = encode_dsd_to_dop_ring(downloads, url, *shared); break;
      case Kind::Decimated: produced = decode_dsd_to_ring_blocking(downloads, url, *shared); break;
      case Kind::Pcm: produced = decode_pcm_to_ring_blocking(downloads, "ExclusiveAudio", url, *shared); break;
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
  if (kind == Kind::Dop && is_aggregate_or_multi_output(request.device)) {
    session->teardown();
    return Error(std::string(kDopNeedsOneDac));
  }
  auto device = take_held_device(hog_holds_, request.device.uid);
  if (!device) {
    auto opened = timed_open(outputs_, request.device.device, options_.open_limit, label);
    if (!opened) {
      session->teardown();
      if (opened.error().code == ao::kBusy) {
        return Error("exclusive_hog_unavailable: " + request.device.name +
                     " is held by another program (" + opened.error().message + ")");
      }
      if (opened.error().message.starts_with(kTimeoutPrefix)) {
        (void)default_output_.restore_captured_default_guarded();
      }
      return std::move(opened).error();
    }
    device = std::move(*opened);
  }
  default_output_.note_open_device(request.device.name, request.device.uid);

  const auto accepted = device->accepted_formats();
  std::optional<ao::SampleFormat> format;
  if (kind == Kind::Dop) {
    format = choose_dop_format(accepted, rate, channels);
    if (!format) {
      session->teardown();
      device.reset();
      const std::string error = "exclusive_physical_format: DoP requires 24-bit (got no integer format of 24 or 32 bits at " +
                                std::to_string(rate) + " Hz)";
      exclusive_audio::report_dop_abort(*outputs_, exclusive_audio::kGatePhysicalFormat, request.device, error,
                                        request.incidents.get());
      return Error(error);
    }
  } else {
    format = choose_pcm_format(accepted, std::max<std::uint32_t>(1, shared.bit_depth.load()), rate, channels);
    if (!format) {
      session->teardown();
      return Error("exclusive_nominal_rate: Could not set nominal rate to " + std::to_string(rate) +
                   " Hz (error the device accepts no integer format there)");
    }
  }
  session->format = {*format, rate, channels};
  // A DoP open that fails past its format choice is reported with what the device answered.
  const auto fail_open = [&](std::string_view gate, std::string error) -> Result<std::shared_ptr<Session>> {
    session->teardown();
    device.reset();
    if (kind == Kind::Dop) {
      exclusive_audio::report_dop_abort(*outputs_, gate, request.device, error, request.incidents.get());
    }
    return Error(std::move(error));
  };
  if (auto configured = device->configure(session->format); !configured) {
    return fail_open(exclusive_audio::kGateInitialize, "exclusive_nominal_rate: Could not set nominal rate to " +
                                                           std::to_string(rate) + " Hz (error " +
                                                           configured.error().message + ")");
  }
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
  if (kind == Kind::Dop) {
    CORVANE_LOG_INFO(kExclusiveAudioTarget,
                     "[ExclusiveAudio] DoP started — hog verified (pid={}), physical={} @{:.1f}kHz, unit={} (device "
                     "readback)",
                     ::getpid(), alsa::format_name(readback->format), readback->rate / 1000.0,
                     alsa::format_name(readback->format));
  } else {
    CORVANE_LOG_INFO(kExclusiveAudioTarget, "[ExclusiveAudio] Playback started — exclusive HAL, negotiated={} @{:.3f}kHz",
                     alsa::format_name(readback->format), readback->rate / 1000.0);
  }
  session->device = std::move(device);
  session->device_open.store(true, std::memory_order_release);
  open_memory_.record_device_format(request.device_key, rate, shared.bit_depth.load());
  Session* owner = session.get();
  // A lost device is let go at once, so that the same device plugged in again can be opened.
  auto release_device = [owner] {
    owner->device.reset();
    owner->device_open.store(false, std::memory_order_release);
  };
  session->writer = start_device_writer(WriterSetup{session->shared, session->device.get(), session->format,
                                                    kind == Kind::Dop, on_ended, std::move(release_device)});
  return session;
}

}  // namespace corvane::local_output
