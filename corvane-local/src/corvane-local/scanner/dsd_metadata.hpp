#pragma once
// Metadata of DSD files, read by the engine itself: DSF (little-endian chunks with an ID3v2 tag
// at the end) and DSDIFF (big-endian "FRM8" form). Failures are only ever "nothing".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::local::scanner {
class BinaryFile;
}

namespace corvane::local::scanner::dsd_metadata {

struct Picture {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

struct Id3Result {
  std::optional<std::int64_t> track_number;
  std::optional<std::int64_t> track_total;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> disc_total;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album_artist;
  std::optional<std::string> album;
  std::optional<Picture> picture;
  bool is_compilation = false;
};

struct DsdMetadata {
  std::optional<double> duration_seconds;
  std::optional<std::int64_t> track_number;
  std::optional<std::int64_t> track_total;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> disc_total;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album_artist;
  std::optional<std::string> album;
  std::optional<Picture> picture;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  bool is_compilation = false;
};

inline constexpr std::uint64_t kMaxId3TagBytes = 4'194'304;
inline constexpr std::uint64_t kMaxDsdiffTextBytes = 4096;

// Reads DSF as well as DSDIFF.
std::optional<DsdMetadata> read_dsdiff_metadata(const std::filesystem::path& path);
std::optional<Picture> embedded_picture_for_path(const std::filesystem::path& path);

Id3Result parse_dsf_id3(BinaryFile& file, std::uint64_t offset);
// The text of an ID3v2 text frame's data: encoding byte, then the text. Encoding 0 is
// ISO-8859-1, 3 UTF-8, 1 and 2 UTF-16 (byte order mark, else big-endian).
std::optional<std::string> extract_id3_text(std::span<const std::uint8_t> data);
std::optional<std::string> read_dsdiff_text(BinaryFile& file, std::uint64_t data_size);
std::optional<std::uint16_t> read_be_u16(BinaryFile& file);
std::optional<std::int64_t> parse_id3_track_disc_number(std::string_view text);
std::optional<std::int64_t> parse_id3_number_pair_total(std::string_view text);

// The 28-bit value of four synchsafe bytes (the top bit of each byte ignored).
std::uint32_t synchsafe32(const std::uint8_t* bytes);

}  // namespace corvane::local::scanner::dsd_metadata
