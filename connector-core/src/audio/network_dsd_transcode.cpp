#include "audio/network_dsd_transcode.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/dop_encoder.hpp"
#include "audio/dsd_decimator.hpp"
#include "audio/pcm_flac.hpp"
#include "lib/flac/flac.hpp"

namespace corvane::network_dsd_transcode {

Status decode_dsd_to_pcm(dsd_demuxer::DsdReader& reader, const dsd_demuxer::DsdStreamInfo& info,
                         const PcmConsumer& consume, std::uint32_t max_rate) {
  if (auto decodable = dsd_demuxer::check_decodable(info); !decodable) return decodable;
  const std::uint32_t channels = info.channels;
  const auto plan = dsd_demuxer::plan_decimation(info.sample_rate, max_rate);
  std::vector<dsd_demuxer::DsdDecimator> first_stage(channels);
  std::vector<dsd_demuxer::PcmDecimator> second_stage;
  if (plan.second_stage_factor > 1) second_stage.assign(channels, dsd_demuxer::PcmDecimator(plan.second_stage_factor));
  std::vector<std::vector<double>> decimated(channels);
  std::vector<double> stage_two_input;
  std::vector<float> interleaved;
  return dsd_demuxer::walk_dsd_payload(
      reader, info, 0, dsd_demuxer::channel_byte_count(info), [&](dsd_demuxer::ChannelRuns runs) -> Status {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
          auto& out = decimated[channel];
          out.clear();
          first_stage[channel].push_bytes(runs[channel], out);
          // The first stage's samples are kept as 32-bit float, as the decimator hands them out.
          for (double& sample : out) sample = static_cast<float>(sample);
          if (!second_stage.empty()) {
            stage_two_input.swap(out);
            out.clear();
            second_stage[channel].push(stage_two_input, out);
          }
        }
        const std::size_t frames = decimated[0].size();
        interleaved.resize(frames * channels);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
          const auto& out = decimated[channel];
          for (std::size_t frame = 0; frame < frames; ++frame) {
            interleaved[frame * channels + channel] = static_cast<float>(out[frame]);
          }
        }
        if (interleaved.empty()) return {};
        return consume(interleaved);
      });
}

std::int32_t quantize_to_i32(float sample) {
  if (std::isnan(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  const double scaled = std::round(clamped * 2147483648.0);
  if (scaled >= 2147483647.0) return 2147483647;
  return static_cast<std::int32_t>(scaled);
}

std::int32_t quantize_to_i24(float sample) {
  if (std::isnan(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  const double scaled = std::round(clamped * 8388608.0);
  if (scaled >= 8388607.0) return 8388607;
  return static_cast<std::int32_t>(scaled);
}

namespace {

// Output frames per piece encoded on its own: a whole number of 4096-sample FLAC blocks.
constexpr std::uint64_t kSegmentFrames = 64 * 4096;
// Stage-one outputs a piece decimates before its first one, so that its filters start from the
// history they would have had: 63 inputs of the second stage, and 7 bytes behind those.
constexpr std::uint64_t kWarmupBytes = 63 + 7;

struct EncodedSegment {
  Status status;
  std::vector<std::vector<std::uint8_t>> frames;  // whole frames, numbered from 0
  std::vector<std::uint8_t> head;                 // marker and metadata (kept for the first piece)
};

// Decimates and encodes output frames [first, first + count) of the stream, reading through its
// own reader.
EncodedSegment encode_segment(const std::filesystem::path& path, const dsd_demuxer::DsdStreamInfo& info,
                              const dsd_demuxer::DecimationPlan& plan, const flac::EncoderSettings& settings,
                              std::uint64_t first, std::uint64_t count) {
  EncodedSegment segment;
  auto reader = dsd_demuxer::FileDsdReader::open(path);
  if (!reader) {
    segment.status = fail(fmt::format("open {}: {}", path.string(), reader.error().message));
    return segment;
  }
  const std::uint32_t channels = info.channels;
  const std::uint64_t factor = plan.second_stage_factor;
  const std::uint64_t byte_first = first * factor;
  // Warm-up starts on a multiple of the second stage's factor, so its outputs fall where the
  // whole stream's do.
  const std::uint64_t warmup = byte_first == 0 ? 0 : std::min(byte_first, (kWarmupBytes + factor - 1) / factor * factor);
  const std::uint64_t skip = warmup / factor;
  auto encoder = pcm_flac::start_framed_encoder(settings, [&](std::span<const std::uint8_t> bytes, std::uint32_t samples) {
    auto& target = samples == 0 ? segment.head : segment.frames.emplace_back();
    target.insert(target.end(), bytes.begin(), bytes.end());
    return Status();
  });
  if (!encoder) {
    segment.status = std::move(encoder).error();
    return segment;
  }
  std::vector<dsd_demuxer::DsdDecimator> first_stage(channels);
  std::vector<dsd_demuxer::PcmDecimator> second_stage;
  if (factor > 1) second_stage.assign(channels, dsd_demuxer::PcmDecimator(static_cast<unsigned>(factor)));
  std::vector<std::vector<double>> decimated(channels);
  std::vector<double> stage_two_input;
  std::vector<std::int32_t> samples;
  std::uint64_t produced = 0;  // outputs of this piece so far, warm-up included
  segment.status = dsd_demuxer::walk_dsd_payload(
      **reader, info, byte_first - warmup, count * factor + warmup, [&](dsd_demuxer::ChannelRuns runs) -> Status {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
          auto& pcm = decimated[channel];
          pcm.clear();
          first_stage[channel].push_bytes(runs[channel], pcm);
          for (double& sample : pcm) sample = static_cast<float>(sample);
          if (!second_stage.empty()) {
            stage_two_input.swap(pcm);
            pcm.clear();
            second_stage[channel].push(stage_two_input, pcm);
          }
        }
        const std::size_t frames = decimated[0].size();
        const std::size_t from = produced >= skip ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(skip - produced, frames));
        produced += frames;
        samples.resize((frames - from) * channels);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
          const auto& pcm = decimated[channel];
          for (std::size_t frame = from; frame < frames; ++frame) {
            samples[(frame - from) * channels + channel] = quantize_to_i24(static_cast<float>(pcm[frame]));
          }
        }
        return pcm_flac::encode(**encoder, samples);
      });
  if (segment.status) segment.status = pcm_flac::finish(**encoder);
  return segment;
}

}  // namespace

Status encode_dsd_path_to_pcm_flac(const std::filesystem::path& path, audio::BodyWriter& out, std::uint32_t max_rate) {
  auto reader = dsd_demuxer::FileDsdReader::open(path);
  if (!reader) return fail(fmt::format("open {}: {}", path.string(), reader.error().message));
  auto info = dsd_demuxer::parse_dsd_stream(**reader);
  if (!info) return std::move(info).error();
  if (info->channels == 0 || info->sample_rate == 0) return fail("invalid PCM parameters for FLAC encode");
  if (auto decodable = dsd_demuxer::check_decodable(*info); !decodable) return decodable;
  const auto plan = dsd_demuxer::plan_decimation(info->sample_rate, max_rate);
  const std::uint64_t frames = dsd_demuxer::channel_byte_count(*info) / plan.second_stage_factor;
  if (frames == 0) return fail("DSD to PCM produced no samples");
  const auto settings = pcm_flac::network_dsd_settings(info->channels, plan.output_rate, frames);

  // Pieces of the stream are decimated and encoded side by side and joined in order, their
  // frames renumbered; at most two pieces per worker are held at once.
  const std::uint64_t segments = (frames + kSegmentFrames - 1) / kSegmentFrames;
  const unsigned workers = static_cast<unsigned>(std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 4));
  std::vector<std::future<EncodedSegment>> pending;
  std::uint64_t next_to_start = 0;
  std::uint64_t frame_number = 0;
  const auto start_next = [&] {
    const std::uint64_t first = next_to_start * kSegmentFrames;
    const std::uint64_t count = std::min(kSegmentFrames, frames - first);
    pending.push_back(std::async(std::launch::async, [&, first, count] {
      return encode_segment(path, *info, plan, settings, first, count);
    }));
    ++next_to_start;
  };
  std::size_t done = 0;
  while (next_to_start < segments && pending.size() < 2 * workers) start_next();
  Status result;
  while (done < pending.size()) {
    EncodedSegment segment = pending[done].get();
    pending[done] = {};
    ++done;
    if (result && !segment.status) result = std::move(segment.status);
    if (result && done == 1) result = out.write(segment.head);
    for (auto& frame : segment.frames) {
      if (!result) break;
      auto numbered = flac::renumber_frame(frame, frame_number++);
      if (!numbered) {
        result = fail(fmt::format("flac encode: {}", numbered.error().message));
        break;
      }
      result = out.write(*numbered);
    }
    // A failure stops new pieces; those already started are waited for before returning.
    if (result && next_to_start < segments) start_next();
  }
  return result;
}

Status encode_network_dsd(const std::filesystem::path& path, audio::RendererTranscode route, audio::BodyWriter& out) {
  switch (route) {
    case audio::RendererTranscode::DsdToDopWav: return dop_encoder::encode_dsd_path_to_dop_wav24(path, out);
    case audio::RendererTranscode::DsdToPcmFlac: return encode_dsd_path_to_pcm_flac(path, out);
    default: return fail("unsupported DSD transcode");
  }
}

}  // namespace corvane::network_dsd_transcode
