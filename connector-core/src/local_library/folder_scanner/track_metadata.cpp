#include "local_library/folder_scanner/track_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/dsdiff.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/taglib/pictures.hpp"
#include "lib/taglib/taglib.hpp"
#include "local_library/folder_scanner/audio_files.hpp"
#include "local_library/folder_scanner/cover_store.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::folder_scanner {
namespace {

constexpr std::string_view kTrackMetadataTarget = "corvane_connector_core::scanner";
constexpr int kFrontCover = 3;
constexpr int kFileIcon = 1;
constexpr int kOtherFileIcon = 2;

std::string format_of(const std::filesystem::path& path) {
  const auto extension = extension_of(path);
  if (!extension || !utf8::is_valid_utf8(*extension)) return "UNKNOWN";
  return icu::to_upper(*extension);
}

std::string file_name_or_mark(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !utf8::is_valid_utf8(name)) return "?";
  return name;
}

bool is_dsd(const std::filesystem::path& path) {
  const auto extension = extension_of(path);
  if (!extension) return false;
  const std::string lower = ascii::lower(*extension);
  return lower == "dsf" || lower == "dff";
}

// The leading decimal number of a tag value ("3/12" gives 3, "2019-05-01" gives 2019).
template <typename T>
std::optional<T> leading_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view value = ascii::trim(*text);
  T number{};
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
  if (parsed.ec != std::errc()) return std::nullopt;
  return number;
}

ScannedTrack base_record(const std::filesystem::path& path, std::uint64_t size, std::optional<FolderCover> folder_cover) {
  ScannedTrack track;
  track.file_path = lossy_text(path);
  track.format = format_of(path);
  track.file_size = size;
  if (folder_cover) {
    track.folder_cover_path = std::move(folder_cover->path);
    track.folder_cover_hash = std::move(folder_cover->key);
  }
  return track;
}

void log_parse_failure(std::string_view message_prefix, const std::filesystem::path& path, std::string_view reason,
                       const std::string& format) {
  const std::string name = file_name_or_mark(path);
  diagnostic_log::log("warn", "library", std::string(message_prefix) + name,
                      nlohmann::json{{"file", name}, {"reason", std::string(reason)}, {"format", format}});
}

MetadataRead read_dsd(const std::filesystem::path& path, ScannedTrack track, const CoverStore& covers,
                      std::atomic<std::uint32_t>& failures) {
  auto metadata = dsdiff::read_dsdiff_metadata(path, [&covers](std::span<const std::uint8_t> bytes, std::string_view mime) {
    return covers.save_cover(bytes, mime);
  });
  if (!metadata) {
    failures.fetch_add(1);
    log_parse_failure("Metadata parse failed: ", path, "DSD container parse failed or DST compression not supported",
                      track.format);
    return MetadataRead{std::nullopt, true};
  }
  track.title = metadata->title && !metadata->title->empty() ? metadata->title : file_stem_lossy(path);
  track.artist = metadata->artist;
  track.album = metadata->album;
  track.track_num = metadata->track_num;
  track.disc_num = metadata->disc_num;
  track.sample_rate = metadata->sample_rate;
  track.channels = metadata->channels;
  if (metadata->duration_secs) {
    const double seconds = std::ceil(*metadata->duration_secs);
    track.duration = static_cast<std::uint32_t>(
        std::clamp(seconds, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  }
  track.bit_depth = 1;
  track.embedded_cover_hash = metadata->embedded_cover_hash;
  track.has_cover_art = metadata->embedded_cover_hash.has_value();
  return MetadataRead{std::move(track), false};
}

const taglib::Picture* choose_picture(const taglib::TagPictures& pictures) {
  if (pictures.empty()) return nullptr;
  for (const auto& picture : pictures) {
    if (picture.type == kFrontCover) return &picture;
  }
  for (const auto& picture : pictures) {
    if (picture.type != kFileIcon && picture.type != kOtherFileIcon) return &picture;
  }
  return &pictures.front();
}

std::string picture_mime(const taglib::Picture& picture) {
  const std::string lower = ascii::lower(ascii::trim(picture.mime_type));
  if (lower.empty()) return "application/octet-stream";
  if (lower == "image/jpg" || lower == "image/jpeg") return "image/jpeg";
  if (lower == "image/png" || lower == "image/tiff" || lower == "image/bmp" || lower == "image/gif") return lower;
  return picture.mime_type;
}

void fill_from_tag(ScannedTrack& track, const taglib::Tag& tag, const taglib::TagPictures& pictures,
                   const CoverStore& covers) {
  if (const taglib::Picture* chosen = choose_picture(pictures)) {
    track.embedded_cover_hash = covers.save_cover(chosen->data, picture_mime(*chosen));
  }
  track.title = tag.first("TITLE");
  track.artist = tag.first("ARTIST");
  track.album = tag.first("ALBUM");
  track.album_artist = tag.first("ALBUMARTIST");
  auto year = leading_number<std::int32_t>(tag.first("DATE"));
  track.year = year ? year : leading_number<std::int32_t>(tag.first("YEAR"));
  track.genre = tag.first("GENRE");
  track.track_num = leading_number<std::uint32_t>(tag.first("TRACKNUMBER"));
  track.disc_num = leading_number<std::uint32_t>(tag.first("DISCNUMBER"));
  track.has_cover_art = !pictures.empty();
}

MetadataRead read_tagged(const std::filesystem::path& path, ScannedTrack track, const CoverStore& covers,
                         std::atomic<std::uint32_t>& failures) {
  auto read = taglib::read_file(path, taglib::ReadOptions{.read_audio_properties = true});
  if (!read) {
    CORVANE_LOG_DEBUG(kTrackMetadataTarget, "[Scanner] tag reader failed for {}: {} — emitting skeleton row", track.file_path,
                      read.error().message);
    failures.fetch_add(1);
    log_parse_failure("Metadata parse failed (skeleton): ", path, read.error().message, track.format);
    track.title = file_stem_lossy(path);
    return MetadataRead{std::move(track), true};
  }
  if (read->primary_tag) {
    // The pictures of the file type's primary tag, which the tag reader lists first.
    taglib::TagPictures pictures;
    if (auto tags = taglib::read_tag_pictures(path); tags && !tags->empty()) pictures = std::move(tags->front());
    fill_from_tag(track, *read->primary_tag, pictures, covers);
  } else {
    track.title = file_stem_lossy(path);
  }
  if (read->properties) {
    const std::int64_t seconds = read->properties->duration_ms / 1000;
    if (seconds > 0) track.duration = static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
    track.sample_rate = read->properties->sample_rate;
    track.bit_depth = read->properties->bit_depth;
    if (read->properties->channels) track.channels = static_cast<std::uint16_t>(*read->properties->channels);
  }
  return MetadataRead{std::move(track), false};
}

}  // namespace

MetadataRead read_metadata_outcome(const std::filesystem::path& path, std::optional<FolderCover> folder_cover,
                                   const CoverStore& covers, std::atomic<std::uint32_t>& failures) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return MetadataRead{};
  ScannedTrack track = base_record(path, static_cast<std::uint64_t>(info.st_size), std::move(folder_cover));
  if (is_dsd(path)) return read_dsd(path, std::move(track), covers, failures);
  return read_tagged(path, std::move(track), covers, failures);
}

std::optional<ScannedTrack> read_metadata(const std::filesystem::path& path, std::optional<FolderCover> folder_cover,
                                          const CoverStore& covers, std::atomic<std::uint32_t>& failures) {
  return read_metadata_outcome(path, std::move(folder_cover), covers, failures).track;
}

}  // namespace corvane::folder_scanner
