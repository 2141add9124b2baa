#pragma once
// Decoded audio to a 16-bit PCM WAV: the shared loop of the FLAC/AAC and compressed-AIFC
// conversions. 16-bit integer samples pass unchanged; deeper integer and float samples are
// scaled to [-1, 1], multiplied by 32767 and rounded.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/byte_sink.hpp"
#include "common/result.hpp"
#include "lib/ffmpeg/ffmpeg.hpp"

namespace corvane::decoded_pcm {

enum class Rounding {
  HalfAwayFromZero,
  // + or − 0.49999997 in single precision, then truncation.
  NearHalfThenTruncate,
};

// Appends the buffer's samples interleaved by channel.
void append_i16(const ffmpeg::DecodedAudio& audio, Rounding rounding, std::vector<std::int16_t>& out);

struct WavParameters {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
};

struct DecodeOptions {
  Rounding rounding = Rounding::HalfAwayFromZero;
  // The warning for a skipped corrupt packet, "{}" being the decoder's text.
  std::string_view skip_line = "[Proxy] FLAC decode skip: {}";
  // Fill absent parameters from the first decoded buffer that has them.
  bool fill_from_decoded = false;
};

// Decodes to the end, writing a WAV header (patched at the end) and the samples. Errors:
// "decode: {}", "packet: {}", "decode produced no PCM", "missing sample rate",
// "missing channels", and a refusal when the data would reach 4 GiB.
Status decode_to_wav16(ffmpeg::AudioDecoder& decoder, WavParameters parameters, const DecodeOptions& options,
                       audio::BodyWriter& out);

}  // namespace corvane::decoded_pcm
