#include "lib/taglib/taglib.hpp"

// fileref.h first: the property headers rely on what it brings in.
#include <fileref.h>
#include <aiffproperties.h>
#include <apeproperties.h>
#include <asfproperties.h>
#include <flacproperties.h>
#include <mp4properties.h>
#include <tbytevectorstream.h>
#include <tpropertymap.h>
#include <trueaudioproperties.h>
#include <wavfile.h>
#include <wavpackproperties.h>
#include <wavproperties.h>

#include <cstdio>
#include <exception>
#include <new>

namespace corvane::taglib {
namespace {

constexpr std::string_view kPanicCode = "panic";

Tag::Items to_items(const TagLib::PropertyMap& map) {
  Tag::Items items;
  for (const auto& [key, values] : map) {
    std::vector<std::string>& out = items[key.to8Bit(true)];
    for (const auto& value : values) out.push_back(value.to8Bit(true));
  }
  return items;
}

std::optional<std::uint32_t> positive(int value) {
  if (value <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> bits_per_sample(const TagLib::AudioProperties* properties) {
  if (auto* p = dynamic_cast<const TagLib::FLAC::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::RIFF::AIFF::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::MP4::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::APE::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::WavPack::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::TrueAudio::Properties*>(properties)) return positive(p->bitsPerSample());
  if (auto* p = dynamic_cast<const TagLib::ASF::Properties*>(properties)) return positive(p->bitsPerSample());
  return std::nullopt;
}

AudioProperties to_properties(const TagLib::AudioProperties& properties) {
  AudioProperties out;
  out.duration_ms = properties.lengthInMilliseconds();
  out.sample_rate = positive(properties.sampleRate());
  out.channels = positive(properties.channels());
  out.bit_depth = bits_per_sample(&properties);
  return out;
}

bool can_open(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

Error panic_error(const char* what) { return Error(what, std::string(kPanicCode)); }

std::string_view key_of(Item item) {
  switch (item) {
    case Item::Title: return "TITLE";
    case Item::Album: return "ALBUM";
    case Item::Artist: return "ARTIST";
    case Item::AlbumArtist: return "ALBUMARTIST";
    case Item::Composer: return "COMPOSER";
    case Item::Genre: return "GENRE";
    case Item::TrackNumber: return "TRACKNUMBER";
    case Item::TrackTotal: return "TRACKTOTAL";
    case Item::DiscNumber: return "DISCNUMBER";
    case Item::DiscTotal: return "DISCTOTAL";
    case Item::OriginalReleaseDate: return "ORIGINALDATE";
    case Item::AlbumTitleSortOrder: return "ALBUMSORT";
    case Item::Year: return "YEAR";
    case Item::RecordingDate: return "DATE";
    case Item::MusicBrainzTrackId: return "MUSICBRAINZ_TRACKID";
    case Item::MusicBrainzReleaseId: return "MUSICBRAINZ_ALBUMID";
    case Item::MusicBrainzReleaseGroupId: return "MUSICBRAINZ_RELEASEGROUPID";
    case Item::ReplayGainTrackGain: return "REPLAYGAIN_TRACK_GAIN";
    case Item::ReplayGainTrackPeak: return "REPLAYGAIN_TRACK_PEAK";
    case Item::ReplayGainAlbumGain: return "REPLAYGAIN_ALBUM_GAIN";
    case Item::ReplayGainAlbumPeak: return "REPLAYGAIN_ALBUM_PEAK";
    case Item::FlagCompilation: return "COMPILATION";
  }
  return {};
}

// Other spellings of the totals that Vorbis comments use.
std::string_view alternate_key_of(Item item) {
  if (item == Item::TrackTotal) return "TOTALTRACKS";
  if (item == Item::DiscTotal) return "TOTALDISCS";
  return {};
}

std::string join_with_nul(const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined.push_back('\0');
    joined += values[i];
  }
  return joined;
}

}  // namespace

std::vector<std::string> Tag::values(std::string_view key) const {
  auto found = items_.find(key);
  return found == items_.end() ? std::vector<std::string>{} : found->second;
}

std::optional<std::string> Tag::first(std::string_view key) const {
  auto found = items_.find(key);
  if (found == items_.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

void Tag::merge_replacing(const Tag& other) {
  for (const auto& [key, values] : other.items_) items_[key] = values;
}

std::vector<std::string> item_values(const Tag& tag, Item item) {
  return tag.values(key_of(item));
}

std::optional<std::string> item_text(const Tag& tag, Item item) {
  std::vector<std::string> values = tag.values(key_of(item));
  if (values.empty() && !alternate_key_of(item).empty()) values = tag.values(alternate_key_of(item));
  if (!values.empty()) return join_with_nul(values);
  if (item == Item::TrackTotal || item == Item::DiscTotal) {
    const Item number = item == Item::TrackTotal ? Item::TrackNumber : Item::DiscNumber;
    const std::optional<std::string> pair = tag.first(key_of(number));
    if (!pair) return std::nullopt;
    const std::size_t slash = pair->find('/');
    if (slash == std::string::npos) return std::nullopt;
    return pair->substr(slash + 1);
  }
  return std::nullopt;
}

Result<TaggedFile> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  try {
    TagLib::FileRef ref(path.c_str(), options.read_audio_properties,
                        TagLib::AudioProperties::Average);
    if (ref.isNull()) {
      if (!can_open(path)) return Error("could not open file");
      return Error("unsupported or unrecognised file format");
    }
    TagLib::File* file = ref.file();
    if (!file->isValid()) return Error("invalid or damaged file");
    TaggedFile out;
    Tag::Items items = to_items(file->properties());
    if (!items.empty()) out.primary_tag = Tag(std::move(items));
    if (options.read_audio_properties && file->audioProperties()) {
      out.properties = to_properties(*file->audioProperties());
    }
    return out;
  } catch (const std::exception& failure) {
    return panic_error(failure.what());
  } catch (...) {
    return panic_error("unknown panic payload");
  }
}

Result<std::optional<Tag>> read_wav_id3v2(std::span<const std::uint8_t> wav_bytes) {
  try {
    TagLib::ByteVector data(reinterpret_cast<const char*>(wav_bytes.data()),
                            static_cast<unsigned int>(wav_bytes.size()));
    TagLib::ByteVectorStream stream(data);
    TagLib::RIFF::WAV::File file(&stream, false);
    if (!file.isValid()) return Error("invalid or damaged file");
    if (!file.hasID3v2Tag()) return std::optional<Tag>();
    return std::optional<Tag>(Tag(to_items(file.ID3v2Tag()->properties())));
  } catch (const std::exception& failure) {
    return panic_error(failure.what());
  } catch (...) {
    return panic_error("unknown panic payload");
  }
}

}  // namespace corvane::taglib
