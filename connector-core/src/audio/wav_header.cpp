#include "audio/wav_header.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::audio {
namespace {

void put_le(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Result<std::array<std::uint8_t, kWavHeaderBytes>> pcm_wav_header(const WavFormat& format, std::uint64_t data_bytes) {
  if (data_bytes > kMaxWavDataBytes) {
    return fail(fmt::format("WAV body of {} bytes exceeds what a WAV header can describe (4 GiB)", data_bytes + 44));
  }
  std::array<std::uint8_t, kWavHeaderBytes> header{};
  std::uint8_t* at = header.data();
  const auto tag = [](std::uint8_t* where, const char* text) {
    for (int i = 0; i < 4; ++i) where[i] = static_cast<std::uint8_t>(text[i]);
  };
  tag(at, "RIFF");
  put_le(at + 4, data_bytes + 36, 4);
  tag(at + 8, "WAVE");
  tag(at + 12, "fmt ");
  put_le(at + 16, 16, 4);
  put_le(at + 20, 1, 2);
  put_le(at + 22, format.channels, 2);
  put_le(at + 24, format.sample_rate, 4);
  put_le(at + 28, static_cast<std::uint64_t>(format.sample_rate) * format.block_align(), 4);
  put_le(at + 32, format.block_align(), 2);
  put_le(at + 34, format.bits_per_sample, 2);
  tag(at + 36, "data");
  put_le(at + 40, data_bytes, 4);
  return header;
}

Status send_header_part(const std::array<std::uint8_t, kWavHeaderBytes>& header, std::uint64_t& first,
                        std::uint64_t end, const ByteSink& sink) {
  if (first >= kWavHeaderBytes) return {};
  const auto header_end = static_cast<std::size_t>(std::min<std::uint64_t>(end, kWavHeaderBytes));
  if (first >= header_end) return {};
  auto sent = sink(std::span<const std::uint8_t>(header).subspan(first, header_end - first));
  first = header_end;
  return sent;
}

}  // namespace corvane::audio
