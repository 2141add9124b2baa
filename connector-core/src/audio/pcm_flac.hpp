#pragma once
// Integer PCM to FLAC for the proxy's FLAC bodies, streamed into a sink, with the error texts
// the routes report: "invalid PCM parameters for FLAC encode", "flac config: {}",
// "flac encode: {}" and "flac stream write: {}".

#include <cstdint>
#include <memory>
#include <span>

#include "audio/byte_sink.hpp"
#include "common/result.hpp"
#include "lib/flac/flac.hpp"

namespace corvane::pcm_flac {

// libFLAC's default coding (level 5) with 4096-sample blocks: AIFF bodies.
flac::EncoderSettings default_settings(std::uint32_t channels, std::uint32_t bits_per_sample,
                                       std::uint32_t sample_rate, std::uint64_t total_frames);
// 24-bit samples, 4096-sample blocks, LPC order 10, 15-bit coefficients, Tukey(0.4), stereo
// decorrelation: decimated DSD.
flac::EncoderSettings network_dsd_settings(std::uint32_t channels, std::uint32_t sample_rate,
                                           std::uint64_t total_frames);

Result<std::unique_ptr<flac::StreamEncoder>> start_encoder(const flac::EncoderSettings& settings, audio::ByteSink sink);
// The same, with the frames told apart from the marker and metadata.
Result<std::unique_ptr<flac::StreamEncoder>> start_framed_encoder(const flac::EncoderSettings& settings,
                                                                 flac::FrameSink sink);
// Whole frames of interleaved samples.
Status encode(flac::StreamEncoder& encoder, std::span<const std::int32_t> samples);
Status finish(flac::StreamEncoder& encoder);

}  // namespace corvane::pcm_flac
