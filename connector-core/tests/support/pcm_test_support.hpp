#pragma once
// Independent readers for what the audio tests check: FLAC decoded by the `flac` command,
// any file decoded to floats by the `ffmpeg` command, and the fields of a 44-byte WAV header.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"

namespace corvane::pcm_test {

inline bool have_flac_cli() { return fixtures::run_quietly({"flac", "--version"}); }

struct DecodedPcm {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  std::vector<std::int32_t> samples;  // interleaved, right-aligned at `bits`
};

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path scratch_name(const std::filesystem::path& dir, const std::string& stem) {
  static int counter = 0;
  return dir / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

// FLAC bytes through `flac -d`, with the format from the stream information block.
inline std::optional<DecodedPcm> decode_flac_with_cli(const std::string& flac, const std::filesystem::path& dir) {
  if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0) return std::nullopt;
  const auto* info = reinterpret_cast<const std::uint8_t*>(flac.data()) + 18;
  DecodedPcm pcm;
  pcm.sample_rate = (static_cast<std::uint32_t>(info[0]) << 12) | (info[1] << 4) | (info[2] >> 4);
  pcm.channels = ((info[2] >> 1) & 0x7) + 1;
  pcm.bits = (((info[2] & 1u) << 4) | (info[3] >> 4)) + 1;
  const auto in = scratch_name(dir, "decode") += ".flac";
  const auto out = scratch_name(dir, "decode") += ".raw";
  write_file_bytes(in, flac);
  // The flac command writes raw samples of whole bytes only; other depths come from ffmpeg,
  // left-justified in 32 bits.
  const bool whole_bytes = pcm.bits % 8 == 0;
  const bool decoded =
      whole_bytes ? fixtures::run_quietly({"flac", "-d", "-f", "-s", "--force-raw-format", "--endian=little",
                                           "--sign=signed", "-o", out.string(), in.string()})
                  : fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-f",
                                           "s32le", out.string()});
  std::filesystem::remove(in);
  if (!decoded) return std::nullopt;
  const std::string raw = read_file_bytes(out);
  std::filesystem::remove(out);
  if (!whole_bytes) {
    for (std::size_t at = 0; at + 4 <= raw.size(); at += 4) {
      std::int32_t value = 0;
      std::memcpy(&value, raw.data() + at, 4);
      pcm.samples.push_back(value >> (32 - static_cast<int>(pcm.bits)));
    }
    return pcm;
  }
  const std::size_t width = (pcm.bits + 7) / 8;
  for (std::size_t at = 0; at + width <= raw.size(); at += width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[at + i])) << (8 * i);
    const int shift = 32 - static_cast<int>(width * 8);
    pcm.samples.push_back(static_cast<std::int32_t>(value << shift) >> shift);
  }
  return pcm;
}

// Any file ffmpeg reads, as interleaved 32-bit floats of its first audio stream.
inline std::optional<std::vector<float>> decode_to_floats_with_ffmpeg(const std::filesystem::path& input,
                                                                     const std::filesystem::path& dir) {
  const auto out = scratch_name(dir, "floats") += ".raw";
  if (!fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input.string(), "-map", "0:a:0",
                              "-f", "f32le", out.string()})) {
    return std::nullopt;
  }
  const std::string raw = read_file_bytes(out);
  std::filesystem::remove(out);
  std::vector<float> samples(raw.size() / 4);
  std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  return samples;
}

struct WavImage {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::string data;
};

inline std::optional<WavImage> parse_wav(std::string_view bytes) {
  if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE" ||
      bytes.substr(12, 4) != "fmt " || bytes.substr(36, 4) != "data") {
    return std::nullopt;
  }
  const auto le = [&](std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
  };
  WavImage wav;
  wav.riff_size = le(4, 4);
  wav.format = static_cast<std::uint16_t>(le(20, 2));
  wav.channels = static_cast<std::uint16_t>(le(22, 2));
  wav.sample_rate = le(24, 4);
  wav.byte_rate = le(28, 4);
  wav.block_align = static_cast<std::uint16_t>(le(32, 2));
  wav.bits = static_cast<std::uint16_t>(le(34, 2));
  wav.data_size = le(40, 4);
  wav.data = std::string(bytes.substr(44));
  return wav;
}

inline std::vector<std::int16_t> samples_16(const std::string& data) {
  std::vector<std::int16_t> samples(data.size() / 2);
  std::memcpy(samples.data(), data.data(), samples.size() * 2);
  return samples;
}

}  // namespace corvane::pcm_test
