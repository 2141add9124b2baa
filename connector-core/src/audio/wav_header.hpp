#pragma once
// The 44-byte PCM WAV header every WAV body of the proxy starts with: "RIFF", "WAVE", a
// 16-byte "fmt " chunk with format tag 1 at every depth and channel count, then "data".

#include <array>
#include <cstdint>

#include "audio/byte_sink.hpp"
#include "common/result.hpp"

namespace corvane::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The RIFF size field (data size + 36) must fit 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

struct WavFormat {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  std::uint16_t bits_per_sample = 16;
  // Bytes of one sample in the file: the bits rounded up to whole bytes.
  std::uint16_t bytes_per_sample() const { return static_cast<std::uint16_t>((bits_per_sample + 7) / 8); }
  std::uint16_t block_align() const { return static_cast<std::uint16_t>(channels * bytes_per_sample()); }
};

// The header for `data_bytes` of samples. A body of 4 GiB or more has no WAV header that
// describes it and is refused, never written with cut sizes.
Result<std::array<std::uint8_t, kWavHeaderBytes>> pcm_wav_header(const WavFormat& format, std::uint64_t data_bytes);

// For a range [first, end) of a WAV image: sends the header bytes it covers and moves `first`
// past them.
Status send_header_part(const std::array<std::uint8_t, kWavHeaderBytes>& header, std::uint64_t& first,
                        std::uint64_t end, const ByteSink& sink);

}  // namespace corvane::audio
