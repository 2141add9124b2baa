#pragma once
// Technical information straight from MP3, FLAC, AIFF/AIFC and WAV headers, so that the tag
// reader need not parse audio properties of those formats. Each reader opens the file (or reads
// one already open), reads only the headers it needs and gives nothing on any failure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

struct TechnicalInfo {
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t bit_depth = 0;
  std::int64_t duration_ms = 0;
};

struct Mp3FrameInfo {
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t bitrate_index = 0;
  // From the Xing/Info or VBRI header when the first frame has one, else from the audio size
  // and the first frame's bitrate (constant bitrate); nothing when neither can be had.
  std::optional<std::int64_t> duration_ms;
};

std::optional<TechnicalInfo> read_wav_fmt_technical(const std::filesystem::path& path);
std::optional<TechnicalInfo> read_aiff_comm_technical(const std::filesystem::path& path);
std::optional<std::uint64_t> aiff_extended80_sample_rate(const std::array<std::uint8_t, 10>& bytes);
std::optional<TechnicalInfo> read_flac_streaminfo_technical(const std::filesystem::path& path);
std::optional<Mp3FrameInfo> read_mp3_first_frame_technical(const std::filesystem::path& path);
// The same reads of a file already open, from its start.
std::optional<TechnicalInfo> read_wav_fmt_technical(BinaryFile& file);
std::optional<TechnicalInfo> read_aiff_comm_technical(BinaryFile& file);
std::optional<TechnicalInfo> read_flac_streaminfo_technical(BinaryFile& file);
std::optional<Mp3FrameInfo> read_mp3_first_frame_technical(BinaryFile& file);

// Fills sample rate, channels, bit depth and duration from the WAV headers where they are
// above 0, and the container and codec from the path. Never fails.
Status populate_wav_technical_from_file(TrackTags& tags, const std::filesystem::path& path);

}  // namespace corvane::local::scanner::tags
