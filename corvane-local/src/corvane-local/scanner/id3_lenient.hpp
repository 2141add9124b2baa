#pragma once
// A forgiving ID3v2 frame reader for files whose tag the audio-tag reader rejects: each text
// frame is decoded on its own, only the frames the catalogue needs are kept, and an ID3v1 tag
// at the end fills what is still missing. Never fails; a problem only means less is found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::local::scanner {
class BinaryFile;
}

namespace corvane::local::scanner::id3_lenient {

struct LenientId3Tags {
  std::optional<std::int64_t> track_number;
  std::optional<std::int64_t> track_total;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> disc_total;
  std::optional<std::int64_t> year;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album_artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  bool is_compilation = false;

  bool operator==(const LenientId3Tags&) const = default;
};

inline constexpr std::uint64_t kMaxTagBodyBytes = 4'194'304;
inline constexpr std::uint64_t kFlacSearchBytes = 131'072;

std::optional<LenientId3Tags> read_id3_tags_lenient(const std::filesystem::path& path);
// Reads the ID3v2 tag at `offset` into `tags`; false when there is no tag there.
bool read_id3v2_at(BinaryFile& file, std::uint64_t offset, LenientId3Tags& tags);
bool tag_reader_error_allows_lenient_tag_fallback(std::string_view error_text);

// The text of a UTF-16 frame (encodings 1 and 2) by the most readable of its byte orders.
std::string decode_utf16_lenient(std::string_view bytes);

}  // namespace corvane::local::scanner::id3_lenient
