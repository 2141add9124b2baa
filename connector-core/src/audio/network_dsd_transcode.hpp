#pragma once
// DSD files for network renderers that cannot take them as stored: decimated to PCM and sent
// as 24-bit FLAC at no more than 176.4 kHz, or framed as DoP in a 24-bit WAV (see dop_encoder). Both conversions stream:
// the payload is read in steps and the output leaves as it is made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "audio/byte_sink.hpp"
#include "audio/dsd_decimator.hpp"
#include "audio/dsd_demuxer.hpp"
#include "audio/renderer_transcode.hpp"

namespace corvane::network_dsd_transcode {

// Interleaved PCM in steps, at the rate of plan_decimation.
using PcmConsumer = std::function<Status(std::span<const float> interleaved)>;

// Decimates the payload: every channel through the 64-tap stage by 8 (samples kept as 32-bit
// float), and a second stage where needed, so the rate stays at or below `max_rate`.
Status decode_dsd_to_pcm(dsd_demuxer::DsdReader& reader, const dsd_demuxer::DsdStreamInfo& info,
                         const PcmConsumer& consume, std::uint32_t max_rate = dsd_demuxer::kMaxDecimatedRate);

// A float sample as a 32-bit integer: clamped to [-1, 1], times 2^31, rounded half away from
// zero, saturated at 2^31 − 1; NaN is 0.
std::int32_t quantize_to_i32(float sample);
// The same at 24 bits: times 2^23, saturated at 2^23 − 1.
std::int32_t quantize_to_i24(float sample);

// The DSD file at `path` as 24-bit FLAC at the rate of plan_decimation(rate, max_rate):
// 4096-sample blocks, LPC order 10, 15-bit quantised
// coefficients, a Tukey(0.4) window, stereo decorrelation.
Status encode_dsd_path_to_pcm_flac(const std::filesystem::path& path, audio::BodyWriter& out,
                                   std::uint32_t max_rate = dsd_demuxer::kNetworkPcmRate);

// The body of a DSD route: `DsdToDopWav` or `DsdToPcmFlac`; any other route is refused with
// "unsupported DSD transcode".
Status encode_network_dsd(const std::filesystem::path& path, audio::RendererTranscode route, audio::BodyWriter& out);

}  // namespace corvane::network_dsd_transcode
