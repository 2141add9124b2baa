#include "audio/pcm_flac.hpp"

#include <fmt/format.h>

namespace corvane::pcm_flac {
namespace {

constexpr std::uint32_t kBlockSize = 4096;

Error encoding_error(const Error& error) {
  if (error.code == flac::kWrite) return fail(fmt::format("flac stream write: {}", error.message));
  return fail(fmt::format("flac encode: {}", error.message));
}

}  // namespace

flac::EncoderSettings default_settings(std::uint32_t channels, std::uint32_t bits_per_sample,
                                       std::uint32_t sample_rate, std::uint64_t total_frames) {
  flac::EncoderSettings settings;
  settings.channels = channels;
  settings.bits_per_sample = bits_per_sample;
  settings.sample_rate = sample_rate;
  settings.block_size = kBlockSize;
  settings.total_samples = total_frames;
  return settings;
}

flac::EncoderSettings network_dsd_settings(std::uint32_t channels, std::uint32_t sample_rate,
                                           std::uint64_t total_frames) {
  flac::EncoderSettings settings = default_settings(channels, 24, sample_rate, total_frames);
  settings.max_lpc_order = 10;
  settings.qlp_coeff_precision = 15;
  settings.apodization = "tukey(0.4)";
  settings.mid_side_stereo = channels == 2;
  return settings;
}

Result<std::unique_ptr<flac::StreamEncoder>> start_encoder(const flac::EncoderSettings& settings, audio::ByteSink sink) {
  return start_framed_encoder(settings, [sink = std::move(sink)](std::span<const std::uint8_t> bytes, std::uint32_t) {
    return sink(bytes);
  });
}

Result<std::unique_ptr<flac::StreamEncoder>> start_framed_encoder(const flac::EncoderSettings& settings,
                                                                 flac::FrameSink sink) {
  if (settings.channels == 0 || settings.bits_per_sample == 0 || settings.sample_rate == 0) {
    return fail("invalid PCM parameters for FLAC encode");
  }
  auto encoder = flac::StreamEncoder::start_framed(settings, std::move(sink));
  if (!encoder) return fail(fmt::format("flac config: {}", encoder.error().message));
  return encoder;
}

Status encode(flac::StreamEncoder& encoder, std::span<const std::int32_t> samples) {
  if (auto encoded = encoder.process_interleaved(samples); !encoded) return encoding_error(encoded.error());
  return {};
}

Status finish(flac::StreamEncoder& encoder) {
  if (auto finished = encoder.finish(); !finished) return encoding_error(finished.error());
  return {};
}

}  // namespace corvane::pcm_flac
