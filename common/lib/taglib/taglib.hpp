#pragma once
// The one thin wrapper over TagLib: reads a file's unified tag items and audio properties,
// and an ID3v2 tag out of an in-memory WAV file. Nothing outside this folder includes TagLib.
// TagLib is a best-attempt reader: damaged text decodes with replacement characters and a
// failure is a file it cannot open or recognise at all.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::taglib {

// One tag as TagLib's unified item map: upper-case keys ("TITLE", "ALBUMARTIST",
// "TRACKNUMBER", "REPLAYGAIN_TRACK_GAIN", free-form names as written), each with its values.
class Tag {
 public:
  using Items = std::map<std::string, std::vector<std::string>, std::less<>>;

  Tag() = default;
  explicit Tag(Items items) : items_(std::move(items)) {}

  const Items& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // Every value of the key, in tag order; empty when the tag has no such item.
  std::vector<std::string> values(std::string_view key) const;
  std::optional<std::string> first(std::string_view key) const;
  // Inserts every item of `other`, replacing the items of the same key.
  void merge_replacing(const Tag& other);

 private:
  Items items_;
};

// The generic items the engine reads; each maps onto the keys the formats use.
enum class Item {
  Title,
  Album,
  Artist,
  AlbumArtist,
  Composer,
  Genre,
  TrackNumber,
  TrackTotal,
  DiscNumber,
  DiscTotal,
  OriginalReleaseDate,
  AlbumTitleSortOrder,
  Year,
  RecordingDate,
  MusicBrainzTrackId,
  MusicBrainzReleaseId,
  MusicBrainzReleaseGroupId,
  ReplayGainTrackGain,
  ReplayGainTrackPeak,
  ReplayGainAlbumGain,
  ReplayGainAlbumPeak,
  FlagCompilation,
};

// The item's text: its values joined by NUL characters (a multi-value number such as 7 and 9
// reads "7\09"); a total missing as an item of its own is the part after the first '/' of the
// number ("3/12" gives "12"). Nothing when the tag lacks it.
std::optional<std::string> item_text(const Tag& tag, Item item);
// Every value of a people or genre item, in tag order.
std::vector<std::string> item_values(const Tag& tag, Item item);

struct AudioProperties {
  std::int64_t duration_ms = 0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::uint32_t> channels;
};

struct ReadOptions {
  bool read_audio_properties = false;
};

struct TaggedFile {
  // The file type's primary tag (ID3v2 for MPEG, Vorbis comments for FLAC and Ogg, ...), else
  // the first tag the file has; nothing when it has none.
  std::optional<Tag> primary_tag;
  std::optional<AudioProperties> properties;
};

// Fails with "could not open file", "unsupported or unrecognised file format" or
// "invalid or damaged file".
Result<TaggedFile> read_file(const std::filesystem::path& path, const ReadOptions& options);

// The same read of a file the caller has open: `descriptor` is read by offset and left open,
// `path` chooses the file type by its extension as read_file's path does. Never fails with
// "could not open file".
Result<TaggedFile> read_open_file(const std::filesystem::path& path, int descriptor, const ReadOptions& options);

// Parses `wav_bytes` as a WAV file and returns its ID3v2 tag (nothing when it has none). Fails
// like read_file; audio properties are never read.
Result<std::optional<Tag>> read_wav_id3v2(std::span<const std::uint8_t> wav_bytes);

}  // namespace corvane::taglib
