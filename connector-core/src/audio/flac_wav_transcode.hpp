#pragma once
// FLAC and AAC (in MP4) to 16-bit PCM WAV for renderers that take only LPCM, from bytes in
// memory or from a file, written into a body as it decodes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "audio/byte_sink.hpp"
#include "common/result.hpp"

namespace corvane::flac_wav_transcode {

// "flac", "m4a", "mp3" or "unknown", from the first bytes.
std::string_view sniff_source_format(std::span<const std::uint8_t> head);

struct CodecParameters {
  bool is_aac_codec = false;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::span<const std::uint8_t> extradata;
};

struct WavParameters {
  std::optional<std::uint32_t> sample_rate;
  bool is_aac = false;
  std::optional<std::uint16_t> channels;
};

// The rate and channel count the WAV will carry, before anything is decoded. AAC takes what the
// track does not give from its AudioSpecificConfig and leaves the rest to the decoded audio;
// any other codec must give both ("missing sample rate", "missing channels").
Result<WavParameters> resolve_aac_wav_params_before_decode(const CodecParameters& codec, std::string_view format);

// Errors: "unsupported LPCM source format_in=mp3" (refused before probing), "probe: {}",
// "no audio track", "codec: {}", then those of the decode.
Status flac_bytes_to_wav(std::span<const std::uint8_t> input, audio::BodyWriter& out);
// The same from a file, read through as it decodes; "read: {}" when it cannot be opened.
Status flac_file_to_wav(const std::filesystem::path& path, audio::BodyWriter& out);

}  // namespace corvane::flac_wav_transcode
