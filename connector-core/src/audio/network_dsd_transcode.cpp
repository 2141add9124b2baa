#include "audio/network_dsd_transcode.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "audio/dop_encoder.hpp"
#include "audio/dsd_decimator.hpp"
#include "audio/pcm_flac.hpp"

namespace corvane::network_dsd_transcode {

Status decode_dsd_to_pcm(dsd_demuxer::DsdReader& reader, const dsd_demuxer::DsdStreamInfo& info,
                         const PcmConsumer& consume) {
  if (auto decodable = dsd_demuxer::check_decodable(info); !decodable) return decodable;
  const std::uint32_t channels = info.channels;
  const auto plan = dsd_demuxer::plan_decimation(info.sample_rate);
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

Status encode_dsd_path_to_pcm_flac(const std::filesystem::path& path, audio::BodyWriter& out) {
  auto reader = dsd_demuxer::FileDsdReader::open(path);
  if (!reader) return fail(fmt::format("open {}: {}", path.string(), reader.error().message));
  auto info = dsd_demuxer::parse_dsd_stream(**reader);
  if (!info) return std::move(info).error();
  if (info->channels == 0 || info->sample_rate == 0) return fail("invalid PCM parameters for FLAC encode");
  const auto plan = dsd_demuxer::plan_decimation(info->sample_rate);
  const std::uint64_t frames = dsd_demuxer::channel_byte_count(*info) / plan.second_stage_factor;
  if (frames == 0) return fail("DSD to PCM produced no samples");

  auto encoder = pcm_flac::start_encoder(pcm_flac::network_dsd_settings(info->channels, plan.output_rate, frames),
                                         audio::sink_into(out));
  if (!encoder) return std::move(encoder).error();
  std::vector<std::int32_t> samples;
  auto decoded = decode_dsd_to_pcm(**reader, *info, [&](std::span<const float> interleaved) -> Status {
    samples.resize(interleaved.size());
    for (std::size_t i = 0; i < interleaved.size(); ++i) samples[i] = quantize_to_i32(interleaved[i]);
    return pcm_flac::encode(**encoder, samples);
  });
  if (!decoded) return decoded;
  return pcm_flac::finish(**encoder);
}

Status encode_network_dsd(const std::filesystem::path& path, audio::RendererTranscode route, audio::BodyWriter& out) {
  switch (route) {
    case audio::RendererTranscode::DsdToDopWav: return dop_encoder::encode_dsd_path_to_dop_wav24(path, out);
    case audio::RendererTranscode::DsdToPcmFlac: return encode_dsd_path_to_pcm_flac(path, out);
    default: return fail("unsupported DSD transcode");
  }
}

}  // namespace corvane::network_dsd_transcode
