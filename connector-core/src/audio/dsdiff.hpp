#pragma once
// Tags and technical facts of DSF and DSDIFF files for the older file index: the engine's own
// DSD readers (ID3v2 at the end of a DSF, the "DIIN" texts of a DSDIFF), with the embedded
// cover handed to the cover cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::dsdiff {

struct DsdFileMetadata {
  std::optional<double> duration_secs;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> embedded_cover_hash;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> track_num;
  std::optional<std::uint32_t> disc_num;
  std::optional<std::uint16_t> channels;
};

// Stores a cover (bytes, MIME type) and returns its key, or nothing when it was not stored.
using CoverSaver = std::function<std::optional<std::string>(std::span<const std::uint8_t>, std::string_view)>;

// Nothing when the file cannot be opened or is neither DSF nor DSDIFF. A DST-compressed
// DSDIFF gives its texts, rate and channels and no duration.
std::optional<DsdFileMetadata> read_dsdiff_metadata(const std::filesystem::path& path, const CoverSaver& save_cover);

}  // namespace corvane::dsdiff
