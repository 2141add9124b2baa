#include "local_output/sample_producers.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/dop_encoder.hpp"
#include "audio/dsd_decimator.hpp"
#include "audio/dsd_demuxer.hpp"
#include "audio/network_dsd_transcode.hpp"
#include "lib/ffmpeg/ffmpeg.hpp"
#include "local_output/exclusive_http_source.hpp"
#include "logging/logging.hpp"

namespace corvane::local_output {
namespace {

constexpr std::string_view kSampleProducersTarget = "corvane_connector_core::exclusive_audio";
constexpr std::uint64_t kDsdHeaderWindow = 65'536;

// Integer samples become floats by a power of two only, so that the writer's inverse gives
// back the very same integers.
void append_f32(const ffmpeg::DecodedAudio& audio, std::vector<float>& out) {
  const std::size_t channels = audio.channels;
  out.resize(audio.frames * channels);
  for (std::size_t frame = 0; frame < audio.frames; ++frame) {
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const std::size_t plane = audio.planar ? channel : 0;
      const std::size_t index = audio.planar ? frame : frame * channels + channel;
      const std::uint8_t* base = audio.planes[plane];
      float value = 0.0F;
      switch (audio.format) {
        case ffmpeg::SampleFormat::U8: value = (static_cast<float>(base[index]) - 128.0F) / 128.0F; break;
        case ffmpeg::SampleFormat::S16:
          value = static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[index]) / 32768.0F;
          break;
        case ffmpeg::SampleFormat::S32:
          value = static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[index]) /
                                     2147483648.0);
          break;
        case ffmpeg::SampleFormat::S64:
          value = static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[index]) /
                                     9223372036854775808.0);
          break;
        case ffmpeg::SampleFormat::F32: value = reinterpret_cast<const float*>(base)[index]; break;
        case ffmpeg::SampleFormat::F64: value = static_cast<float>(reinterpret_cast<const double*>(base)[index]); break;
        case ffmpeg::SampleFormat::Unknown: break;
      }
      out[frame * channels + channel] = value;
    }
  }
}

unsigned bits_of(const ffmpeg::AudioTrack& track, ffmpeg::SampleFormat decoded) {
  if (track.bits_per_raw_sample > 0) return static_cast<unsigned>(track.bits_per_raw_sample);
  switch (decoded) {
    case ffmpeg::SampleFormat::U8: return 8;
    case ffmpeg::SampleFormat::S16: return 16;
    default: return 24;
  }
}

// The DSD source behind a URL: the local file, or the shared download once its header window
// is in.
struct DsdSource {
  std::unique_ptr<dsd_demuxer::DsdReader> reader;
  bool remote = false;
};

Result<DsdSource> open_dsd_source(HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url,
                                  SessionShared& session, std::string_view tag) {
  if (const auto path = dsd_demuxer::local_media_path(url)) {
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] reading from disk (no HTTP buffer): {}", tag, path->string());
    auto file = dsd_demuxer::FileDsdReader::open(*path);
    if (!file) return Error("Open " + path->string() + ": " + file.error().message);
    return DsdSource{std::move(*file), false};
  }
  auto download = downloads.share(url, {}, judge);
  if (auto ready = download->wait_for_len(kDsdHeaderWindow, *session.stop_requested); !ready) {
    return std::move(ready).error();
  }
  CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] streaming HTTP (shared fetch, header window ready)", tag);
  return DsdSource{std::make_unique<SeekableHttpReader>(std::move(download), session.stop_requested), true};
}

}  // namespace

std::string_view container_hint(std::string_view url) {
  if (url.find("flac") != std::string_view::npos) return "flac";
  if (url.find("wav") != std::string_view::npos) return "wav";
  if (url.find(".mp3") != std::string_view::npos) return "mp3";
  return {};
}

std::string_view cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Status decode_pcm_to_ring_blocking(HttpDownloads& downloads, const HttpConnectJudge& judge, std::string_view label,
                                   const std::string& url, SessionShared& session) {
  if (session.is_stopping()) {
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] decode cancelled before fetch", label);
    return {};
  }
  CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Streaming decode: {}", label, cut_for_log(url));
  std::unique_ptr<ffmpeg::AudioDecoder> decoder;
  const std::string_view hint = container_hint(url);
  bool remote = false;
  if (const auto path = dsd_demuxer::local_media_path(url)) {
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] reading from disk (no HTTP): {}", label, path->string());
    auto opened = ffmpeg::AudioDecoder::open_file(*path, hint);
    if (!opened) {
      if (opened.error().code == ffmpeg::kProbe) return Error("Probe failed: " + opened.error().message);
      return Error("Read " + path->string() + ": " + opened.error().message);
    }
    decoder = std::move(*opened);
  } else {
    remote = true;
    auto reader = std::make_shared<SeekableHttpReader>(downloads.share(url, {}, judge), session.stop_requested);
    auto opened = ffmpeg::AudioDecoder::open_stream(
        [reader](std::span<std::uint8_t> buffer) { return reader->read(buffer); }, hint);
    if (!opened) {
      if (opened.error().code == ffmpeg::kNoAudioTrack) return Error("No audio track found");
      return Error("Probe failed: " + opened.error().message);
    }
    decoder = std::move(*opened);
  }
  const auto& track = decoder->track();
  if (track.sample_rate) {
    session.output_rate.store(*track.sample_rate);
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Content sample rate: {} Hz", label, *track.sample_rate);
  }
  const unsigned channels = track.channels.value_or(2);
  if (track.channels) {
    session.channels.store(*track.channels);
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Content channels: {}", label, *track.channels);
  }
  if (track.bits_per_raw_sample > 0) {
    session.bit_depth.store(static_cast<std::uint32_t>(track.bits_per_raw_sample));
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Content bit depth: {}", label, track.bits_per_raw_sample);
  }
  if (track.total_frames) {
    session.total_samples.store(*track.total_frames * channels);
    CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Total frames: {}", label, *track.total_frames);
  }
  if (auto opened = decoder->open_codec(); !opened) return Error("Codec init failed: " + opened.error().message);

  std::vector<float> samples;
  bool depth_known = track.bits_per_raw_sample > 0;
  while (true) {
    if (session.is_stopping()) {
      CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Decoder aborted", label);
      break;
    }
    auto next = decoder->next();
    if (!next) {
      if (ffmpeg::is_corrupt_packet(next.error())) {
        CORVANE_LOG_WARN(kSampleProducersTarget, "[{}] Decode error (skipping): {}", label, next.error().message);
        continue;
      }
      if (session.is_stopping()) break;
      if (next.error().code == ffmpeg::kPacket) {
        CORVANE_LOG_ERROR(kSampleProducersTarget, "[{}] Format reader error: {}", label, next.error().message);
      } else {
        CORVANE_LOG_ERROR(kSampleProducersTarget, "[{}] Fatal decode error: {}", label, next.error().message);
      }
      return Error(next.error().message);
    }
    if (*next == nullptr) {
      CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] End of stream", label);
      break;
    }
    const ffmpeg::DecodedAudio& audio = **next;
    if (audio.frames == 0) continue;
    if (!session.format_known.load()) {
      if (audio.sample_rate > 0) session.output_rate.store(audio.sample_rate);
      if (audio.channels > 0) session.channels.store(audio.channels);
      if (!depth_known) session.bit_depth.store(bits_of(track, audio.format));
      depth_known = true;
      session.format_known.store(true, std::memory_order_release);
    }
    append_f32(audio, samples);
    if (!write_ring(session, samples)) return {};
  }
  session.input_ended.store(true, std::memory_order_release);
  if (session.buffering.load() && !session.ring->is_drained()) session.buffering.store(false);
  CORVANE_LOG_INFO(kSampleProducersTarget, "[{}] Decoder finished, ring has {} samples", label, session.ring->fill_level());
  if (remote) downloads.finish(url);
  return {};
}

Status encode_dsd_to_dop_ring(HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url,
                              SessionShared& session) {
  CORVANE_LOG_INFO(kSampleProducersTarget, "[DoPEncoder] Fetching DSD: {}", cut_for_log(url));
  auto source = open_dsd_source(downloads, judge, url, session, "DoPEncoder");
  if (!source) return std::move(source).error();
  auto& reader = *source->reader;
  auto info = dsd_demuxer::parse_dsd_stream(reader);
  if (!info) return std::move(info).error();
  if (info->channels == 0) return Error("DoP source reports 0 channels");
  if (auto decodable = dsd_demuxer::check_decodable(*info); !decodable) return decodable;
  const std::uint32_t carrier = info->sample_rate >> 4;
  session.output_rate.store(carrier);
  session.channels.store(info->channels);
  session.bit_depth.store(24);
  session.total_samples.store(info->data_len / 2 / info->channels * info->channels);
  session.format_known.store(true, std::memory_order_release);
  const double seconds = static_cast<double>(info->data_len) * 8.0 / info->channels / info->sample_rate;
  CORVANE_LOG_INFO(kSampleProducersTarget, "[DoPEncoder] {} {}Hz DSD → {}Hz DoP carrier, {}ch, ~{:.1f}s",
                   info->container == dsd_demuxer::DsdContainer::Dsf ? "DSF" : "DFF", info->sample_rate, carrier,
                   info->channels, seconds);

  dop_encoder::DopFramer framer(info->channels);
  std::vector<std::uint8_t> words;
  std::vector<float> samples;
  bool stopped = false;
  const Status walked = dsd_demuxer::walk_dsd_payload(
      reader, *info, 0, dsd_demuxer::channel_byte_count(*info), [&](dsd_demuxer::ChannelRuns runs) -> Status {
        words.clear();
        framer.push_wav24(runs, words);
        samples.resize(words.size() / 3);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          std::int32_t word = words[i * 3] | (words[i * 3 + 1] << 8) | (words[i * 3 + 2] << 16);
          if ((word & 0x800000) != 0) word -= 0x1000000;
          samples[i] = static_cast<float>(word) / 8388608.0F;
        }
        if (!write_ring(session, samples)) {
          stopped = true;
          return Error("stopped");
        }
        return {};
      });
  if (stopped || session.is_stopping()) return {};
  if (!walked) return walked;
  session.input_ended.store(true, std::memory_order_release);
  session.buffering.store(false);
  if (source->remote) downloads.finish(url);
  CORVANE_LOG_INFO(kSampleProducersTarget, "[DoPEncoder] Encode complete, ring has {} samples", session.ring->fill_level());
  return {};
}

Status decode_dsd_to_ring_blocking(HttpDownloads& downloads, const HttpConnectJudge& judge, const std::string& url,
                                   SessionShared& session) {
  auto source = open_dsd_source(downloads, judge, url, session, "ExclusiveAudio");
  if (!source) return std::move(source).error();
  auto info = dsd_demuxer::parse_dsd_stream(*source->reader);
  if (!info) return std::move(info).error();
  if (auto decodable = dsd_demuxer::check_decodable(*info); !decodable) return decodable;
  const auto plan = dsd_demuxer::plan_decimation(info->sample_rate);
  session.output_rate.store(plan.output_rate);
  session.channels.store(info->channels);
  session.bit_depth.store(32);
  const std::uint64_t frames = dsd_demuxer::channel_byte_count(*info) / plan.second_stage_factor;
  session.total_samples.store(frames * info->channels);
  session.format_known.store(true, std::memory_order_release);
  bool stopped = false;
  const Status decoded = network_dsd_transcode::decode_dsd_to_pcm(
      *source->reader, *info, [&](std::span<const float> interleaved) -> Status {
        if (!write_ring(session, interleaved)) {
          stopped = true;
          return Error("stopped");
        }
        return {};
      });
  if (stopped || session.is_stopping()) return {};
  if (!decoded) return decoded;
  session.input_ended.store(true, std::memory_order_release);
  session.buffering.store(false);
  if (source->remote) downloads.finish(url);
  return {};
}

}  // namespace corvane::local_output
