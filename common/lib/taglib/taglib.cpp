#include "lib/taglib/taglib.hpp"

// fileref.h first: the property headers rely on what it brings in.
#include <fileref.h>
#include <aiffproperties.h>
#include <apeproperties.h>
#include <asfproperties.h>
#include <flacproperties.h>
#include <id3v2extendedheader.h>
#include <id3v2header.h>
#include <id3v2tag.h>
#include <mp4properties.h>
#include <mpegfile.h>
#include <tbytevectorstream.h>
#include <tiostream.h>
#include <tpropertymap.h>
#include <trueaudioproperties.h>
#include <wavfile.h>
#include <wavpackproperties.h>
#include <wavproperties.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/tracing.hpp"

namespace corvane::taglib {
namespace {

constexpr std::string_view kPanicCode = "panic";
// The tag reader's own warnings are raised under this target; the program's log bridge counts
// those about damaged tags in the scan's warning session.
constexpr std::string_view kMpegTarget = "taglib::mpeg";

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

// A read-only stream over a descriptor its owner keeps open, read by offset, so that the tag
// reader and the owner's own header reads share one open of the file. Reads as TagLib's file
// stream reads: short only at the end, seeks anywhere at or after the start.
class DescriptorStream final : public TagLib::IOStream {
 public:
  DescriptorStream(const std::filesystem::path& path, int descriptor) : name_(path.c_str()), descriptor_(descriptor) {
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && info.st_size > 0) length_ = static_cast<long>(info.st_size);
  }

  TagLib::FileName name() const override { return name_.c_str(); }
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  long tell() const override { return position_; }
  long length() override { return length_; }

  void seek(long offset, Position from) override {
    const long base = from == Beginning ? 0 : from == Current ? position_ : length_;
    if (offset < 0 && base < -offset) return;
    position_ = base + offset;
  }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (length == 0 || position_ >= length_) return TagLib::ByteVector();
    const auto wanted = static_cast<unsigned int>(
        std::min<unsigned long>(length, static_cast<unsigned long>(length_ - position_)));
    TagLib::ByteVector block(wanted);
    const std::size_t got = read_at(reinterpret_cast<std::uint8_t*>(block.data()), wanted);
    block.resize(static_cast<unsigned int>(got));
    position_ += static_cast<long>(got);
    return block;
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}

 private:
  // Small reads (block headers, frame searches) come from one block read ahead of them.
  static constexpr std::size_t kReadAhead = 16384;

  std::size_t read_at(std::uint8_t* into, std::size_t count) {
    std::size_t copied = 0;
    while (copied < count) {
      const long at = position_ + static_cast<long>(copied);
      if (at >= ahead_at_ && at < ahead_at_ + static_cast<long>(ahead_size_)) {
        const auto from = static_cast<std::size_t>(at - ahead_at_);
        const std::size_t take = std::min(count - copied, ahead_size_ - from);
        std::memcpy(into + copied, ahead_.data() + from, take);
        copied += take;
        continue;
      }
      if (count - copied >= kReadAhead) return copied + pread_all(into + copied, count - copied, at);
      if (ahead_.empty()) ahead_.resize(kReadAhead);
      ahead_at_ = at;
      ahead_size_ = pread_all(ahead_.data(), kReadAhead, at);
      if (ahead_size_ == 0) break;
    }
    return copied;
  }

  // Up to `count` bytes at `offset`: fewer at the end of the file or on a read error.
  std::size_t pread_all(std::uint8_t* into, std::size_t count, long offset) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(descriptor_, into + done, count - done, static_cast<off_t>(offset) + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  std::string name_;
  int descriptor_;
  long length_ = 0;
  long position_ = 0;
  std::vector<std::uint8_t> ahead_;
  long ahead_at_ = 0;
  std::size_t ahead_size_ = 0;
};

// TagLib stops reading an ID3v2 tag at the first frame it cannot parse and says nothing: a tag
// whose first frame is damaged reads as no tag at all. That is told as the tag reader's warning,
// unless the tag holds padding alone (an empty tag, as taggers leave one).
void warn_of_unreadable_id3v2(TagLib::MPEG::File& file, const std::filesystem::path& path) {
  if (!file.hasID3v2Tag()) return;
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
  if (!tag->frameList().isEmpty() || tag->header()->tagSize() == 0) return;
  unsigned int first_frame = TagLib::ID3v2::Header::size();
  if (tag->header()->extendedHeader() && tag->extendedHeader()) first_frame += tag->extendedHeader()->size();
  file.seek(0);
  const TagLib::ByteVector head = file.readBlock(first_frame + 1);
  if (head.size() != first_frame + 1 || !head.startsWith(TagLib::ID3v2::Header::fileIdentifier())) return;
  if (head[static_cast<int>(first_frame)] == 0) return;
  tracing::emit(tracing::Level::Warn, kMpegTarget,
                "ID3v2: tag of " + std::to_string(tag->header()->tagSize()) + " bytes holds no readable frame",
                {{"path", path.string()}});
}

Result<TaggedFile> tagged_file_of(TagLib::FileRef& ref, const ReadOptions& options, const std::filesystem::path& path) {
  TagLib::File* file = ref.file();
  if (!file->isValid()) return Error("invalid or damaged file");
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) warn_of_unreadable_id3v2(*mpeg, path);
  TaggedFile out;
  Tag::Items items = to_items(file->properties());
  if (!items.empty()) out.primary_tag = Tag(std::move(items));
  if (options.read_audio_properties && file->audioProperties()) {
    out.properties = to_properties(*file->audioProperties());
  }
  return out;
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
    return tagged_file_of(ref, options, path);
  } catch (const std::exception& failure) {
    return panic_error(failure.what());
  } catch (...) {
    return panic_error("unknown panic payload");
  }
}

Result<TaggedFile> read_open_file(const std::filesystem::path& path, int descriptor, const ReadOptions& options) {
  try {
    DescriptorStream stream(path, descriptor);
    TagLib::FileRef ref(&stream, options.read_audio_properties, TagLib::AudioProperties::Average);
    if (ref.isNull()) return Error("unsupported or unrecognised file format");
    return tagged_file_of(ref, options, path);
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
