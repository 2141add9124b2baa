#include "corvane-local/scanner/tags/read.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/id3_lenient.hpp"
#include "corvane-local/scanner/resolve_path.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/technical.hpp"
#include "corvane-local/scanner/tags/wav_lenient.hpp"
#include "corvane-local/scanner/text_decode.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::scanner::tags {
namespace {

using tracing::Level;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  auto extension = format::extension_text(path);
  if (!extension) return std::nullopt;
  return ascii::lower(*extension);
}

bool is_truthy_compilation_flag(std::string_view value) {
  const std::string lower = ascii::lower(text::trim(value));
  return lower == "1" || lower == "t" || lower == "yes" || lower == "true";
}

// The formats whose technical information the header readers give (uses_lean_property_scan).
bool is_lean_property_extension(const std::optional<std::string>& extension) {
  return extension == "mp3" || extension == "flac" || extension == "aif" || extension == "aiff" ||
         extension == "wav";
}

std::string path_text(const std::filesystem::path& path) { return paths::storage_path_string(path); }

// The DSD reader's metadata as a record.
TrackTags tags_from_dsd(dsd_metadata::DsdMetadata metadata) {
  TrackTags tags;
  tags.title = std::move(metadata.title);
  tags.album = std::move(metadata.album);
  tags.album_artist = std::move(metadata.album_artist);
  tags.track_number = metadata.track_number;
  tags.track_total = metadata.track_total;
  tags.disc_number = metadata.disc_number;
  tags.disc_total = metadata.disc_total;
  tags.is_compilation = metadata.is_compilation;
  if (metadata.artist) tags.artists.push_back(std::move(*metadata.artist));
  if (metadata.sample_rate) tags.sample_rate = *metadata.sample_rate;
  if (metadata.channels) tags.channels = *metadata.channels;
  tags.bit_depth = 1;
  tags.is_dsd = true;
  tags.dsd_rate = tags.sample_rate;
  if (metadata.duration_seconds) {
    const double ms = std::round(*metadata.duration_seconds * 1000.0);
    tags.duration_ms = std::isnan(ms) ? 0 : ms >= static_cast<double>(kInt64Max) ? kInt64Max
                                                                                 : static_cast<std::int64_t>(ms);
  }
  return tags;
}

// Whether a WAV file's INFO list holds an item id with bytes outside 0x21..0x7E.
bool wav_has_malformed_info_key(BinaryFile& file) {
  const std::uint64_t size = file.size().value_or(0);
  std::uint8_t head[12];
  if (!file.seek(0) || !file.read_exact(head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0 || size < 20) {
    return false;
  }
  std::uint64_t offset = 12;
  while (true) {
    std::uint8_t chunk[8];
    if (!file.seek(offset) || !file.read_exact(chunk)) return false;
    const std::uint32_t chunk_size = read_le32(chunk + 4);
    const std::uint64_t end = saturating_add(offset, saturating_add(8, chunk_size));
    if (std::memcmp(chunk, "LIST", 4) == 0) {
      std::uint8_t type[4];
      if (!file.read_exact(type)) return false;
      if (std::memcmp(type, "INFO", 4) == 0) {
        std::uint64_t item = offset + 12;
        while (saturating_add(item, 8) <= end) {
          std::uint8_t header[8];
          if (!file.seek(item) || !file.read_exact(header)) break;
          for (int i = 0; i < 4; ++i) {
            if (header[i] < 0x21 || header[i] > 0x7E) return true;
          }
          const std::uint32_t item_size = read_le32(header + 4);
          item = saturating_add(item, saturating_add(8, std::uint64_t{item_size} + (item_size & 1)));
        }
      }
    }
    const std::uint64_t next = saturating_add(end, chunk_size & 1);
    if (saturating_add(next, 8) > size) return false;
    offset = next;
  }
}

bool wav_has_malformed_info_key(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  return file && wav_has_malformed_info_key(*file);
}

void fill_technical_from_properties(TrackTags& tags, const std::optional<taglib::AudioProperties>& properties,
                                    bool with_duration) {
  if (!properties) return;
  if (properties->sample_rate) tags.sample_rate = *properties->sample_rate;
  if (properties->bit_depth) tags.bit_depth = *properties->bit_depth;
  if (properties->channels) tags.channels = *properties->channels;
  if (with_duration && properties->duration_ms > 0) tags.duration_ms = properties->duration_ms;
}

void fill_positive(TrackTags& tags, const TechnicalInfo& info) {
  if (info.sample_rate > 0) tags.sample_rate = info.sample_rate;
  if (info.channels > 0) tags.channels = info.channels;
  if (info.bit_depth > 0) tags.bit_depth = info.bit_depth;
  if (info.duration_ms > 0) tags.duration_ms = info.duration_ms;
}

void set_container(TrackTags& tags, const std::filesystem::path& path) {
  tags.container = format::normalized_extension(path);
  tags.codec = tags.container;
}

TrackTags tags_from_lenient_id3(const std::filesystem::path& path) {
  TrackTags tags;
  if (auto lenient = id3_lenient::read_id3_tags_lenient(path)) {
    tags.track_number = lenient->track_number;
    tags.track_total = lenient->track_total;
    tags.disc_number = lenient->disc_number;
    tags.disc_total = lenient->disc_total;
    tags.year = lenient->year;
    tags.title = std::move(lenient->title);
    tags.album = std::move(lenient->album);
    tags.album_artist = std::move(lenient->album_artist);
    tags.is_compilation = lenient->is_compilation;
    if (lenient->artist) tags.artists.push_back(std::move(*lenient->artist));
    if (lenient->genre) tags.genres.push_back(std::move(*lenient->genre));
  }
  const auto extension = lower_extension(path);
  if (extension == "mp3") {
    if (auto frame = read_mp3_first_frame_technical(path)) {
      tags.sample_rate = frame->sample_rate;
      tags.channels = frame->channels;
      if (frame->duration_ms) tags.duration_ms = frame->duration_ms;
    }
  } else if (extension == "flac" || is_aiff_path(path)) {
    const auto info = extension == "flac" ? read_flac_streaminfo_technical(path) : read_aiff_comm_technical(path);
    if (info) {
      tags.sample_rate = info->sample_rate;
      tags.channels = info->channels;
      tags.bit_depth = info->bit_depth;
      tags.duration_ms = info->duration_ms;
    }
  } else if (is_wav_path(path)) {
    (void)populate_wav_technical_from_file(tags, path);
  }
  set_container(tags, path);
  if (!tags.title && tags.artists.empty() && !tags.album) apply_fallbacks(tags, path);
  return tags;
}

Result<TrackTags> fallback_chain(const std::filesystem::path& path, Error failure,
                                 warn_session::WarnSession& warnings) {
  const std::string display = failure.message;
  if (is_wav_path(path)) {
    const std::string lower = ascii::lower(display);
    if (lower.find("riff info") != std::string::npos || lower.find("invalid characters") != std::string::npos ||
        lower.find("wav:") != std::string::npos) {
      tracing::emit(Level::Debug, kTarget, "wav: tag reader tag read failed — falling back to lenient RIFF INFO parser",
                    {{"path", path_text(path)}, {"error", display}});
      return read_wav_tags_lenient(path, warnings);
    }
  }
  if (id3_lenient::tag_reader_error_allows_lenient_tag_fallback(display)) {
    tracing::emit(Level::Debug, kTarget, "tag reader tag read failed — falling back to per-frame ID3 lenient parser",
                  {{"path", path_text(path)}, {"error", display}});
    return tags_from_lenient_id3(path);
  }
  tracing::emit(Level::Debug, kTarget, "tag reader tag read failed",
                {{"path", path_text(path)}, {"error", display}});
  return failure;
}

// Runs one field's read; a failure inside leaves the field as it was.
template <typename Read>
void guarded(Read read) {
  try {
    read();
  } catch (...) {
  }
}

}  // namespace

bool is_dsd_path(const std::filesystem::path& path) {
  const auto extension = lower_extension(path);
  return extension == "dsf" || extension == "dff" || extension == "dsd";
}

bool is_wav_path(const std::filesystem::path& path) { return lower_extension(path) == "wav"; }

bool is_aiff_path(const std::filesystem::path& path) {
  const auto extension = lower_extension(path);
  return extension == "aif" || extension == "aiff";
}

bool uses_lean_property_scan(const std::filesystem::path& path) {
  return is_lean_property_extension(lower_extension(path));
}

std::string panic_payload_to_string(const std::exception_ptr& payload) {
  if (!payload) return "unknown panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? std::string(text) : std::string("unknown panic payload");
  } catch (...) {
  }
  return "unknown panic payload";
}

void populate_tags_from_primary_safe(TrackTags& tags, const taglib::Tag& tag, const std::filesystem::path& path,
                                     warn_session::WarnSession& warnings) {
  using taglib::Item;
  const auto first_clean = [&](Item item) {
    const auto values = taglib::item_values(tag, item);
    return values.empty() ? std::optional<std::string>() : clean(std::string_view(values.front()));
  };
  try {
    tags.title.reset();
    guarded([&] { tags.title = first_clean(Item::Title); });
    tags.album.reset();
    guarded([&] { tags.album = first_clean(Item::Album); });
    tags.album_artist.reset();
    guarded([&] { tags.album_artist = first_clean(Item::AlbumArtist); });
    tags.artists.clear();
    guarded([&] { tags.artists = split_people(taglib::item_values(tag, Item::Artist)); });
    tags.composers.clear();
    guarded([&] { tags.composers = split_people(taglib::item_values(tag, Item::Composer)); });

    std::string genre_text;
    for (const auto& value : taglib::item_values(tag, Item::Genre)) {
      if (!genre_text.empty()) genre_text.push_back(';');
      genre_text += value;
    }
    tags.genres = split_genres(genre_text);
    tags.track_number = safe_parse_tag_number(tag, Item::TrackNumber);
    tags.track_total = safe_parse_tag_number(tag, Item::TrackTotal);
    tags.disc_number = safe_parse_tag_number(tag, Item::DiscNumber);
    tags.disc_total = safe_parse_tag_number(tag, Item::DiscTotal);

    tags.original_date.reset();
    guarded([&] { tags.original_date = first_clean(Item::OriginalReleaseDate); });
    tags.album_sort_title.reset();
    guarded([&] { tags.album_sort_title = first_clean(Item::AlbumTitleSortOrder); });

    std::optional<std::string> recording_date;
    guarded([&] { recording_date = first_clean(Item::RecordingDate); });
    tags.year = safe_parse_tag_number(tag, Item::Year);
    if (!tags.year && tags.original_date) tags.year = parse_year_from_date_string(*tags.original_date);
    if (!tags.year && recording_date) tags.year = parse_year_from_date_string(*recording_date);
    tags.date = recording_date;

    tags.musicbrainz_recording_id.reset();
    guarded([&] { tags.musicbrainz_recording_id = first_clean(Item::MusicBrainzTrackId); });
    tags.musicbrainz_release_id.reset();
    guarded([&] { tags.musicbrainz_release_id = first_clean(Item::MusicBrainzReleaseId); });
    tags.musicbrainz_release_group_id.reset();
    guarded([&] { tags.musicbrainz_release_group_id = first_clean(Item::MusicBrainzReleaseGroupId); });

    tags.replaygain_track_gain = parse_float(taglib::item_text(tag, Item::ReplayGainTrackGain));
    tags.replaygain_track_peak = parse_float(taglib::item_text(tag, Item::ReplayGainTrackPeak));
    tags.replaygain_album_gain = parse_float(taglib::item_text(tag, Item::ReplayGainAlbumGain));
    tags.replaygain_album_peak = parse_float(taglib::item_text(tag, Item::ReplayGainAlbumPeak));
    tags.r128_track_gain = parse_float(tag.first("R128_TRACK_GAIN"));

    const auto flag = taglib::item_text(tag, Item::FlagCompilation);
    tags.is_compilation = flag && is_truthy_compilation_flag(*flag);
    if (!tags.is_compilation) {
      if (auto tcmp = tag.first("TCMP")) tags.is_compilation = is_truthy_compilation_flag(*tcmp);
    }
  } catch (...) {
    warn_session::record_scan_tag_warn(warnings, "tag_reader_tag_parse", path_text(path),
                                       "tag field read panicked — partial metadata retained");
  }
}

namespace {

// The file behind a resolved path must exist and be a regular file.
Result<std::filesystem::path> check_resolved_path(const std::filesystem::path& path,
                                                  const std::filesystem::path& prepared) {
  struct stat info {};
  int status = 0;
  try {
    status = ::stat(prepared.c_str(), &info);
  } catch (...) {
    return errors::tag_read(path_text(path),
                            "metadata probe panicked: " + panic_payload_to_string(std::current_exception()));
  }
  if (status != 0) return errors::io(prepared, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return errors::tag_read(path_text(prepared), "path is not a regular file");
  return prepared;
}

}  // namespace

Result<std::filesystem::path> prepare_path_for_tag_read(const std::filesystem::path& path) {
  try {
    // A regular file found by its folder needs no further check.
    if (auto quick = resolve_regular_file_by_folder(path)) return std::filesystem::path(std::move(*quick));
    auto resolved = resolve_scan_absolute_path(path);
    if (!resolved) return std::move(resolved).error();
    return check_resolved_path(path, std::filesystem::path(*resolved));
  } catch (...) {
    const std::string detail = panic_payload_to_string(std::current_exception());
    tracing::emit(Level::Warn, kTarget, "tag read path preparation panicked",
                  {{"path", path_text(path)}, {"error_type", "panic"}, {"detail", detail}});
    return errors::tag_read(path_text(path), "path preparation panicked: " + detail);
  }
}

namespace {

// Resolving a path already resolved gives it back: only the file checks are made again.
Result<std::filesystem::path> prepare_unless_resolved(const std::filesystem::path& path, bool resolved) {
  if (!resolved) return prepare_path_for_tag_read(path);
  try {
    return check_resolved_path(path, path);
  } catch (...) {
    return errors::tag_read(path_text(path), "path preparation panicked: " +
                                                 panic_payload_to_string(std::current_exception()));
  }
}

Result<TrackTags> tag_read_failed(const std::filesystem::path& path, const std::filesystem::path& prepared,
                                  Error failure, warn_session::WarnSession& warnings) {
  const std::string message =
      failure.code == "panic" ? "tag reader read panicked: " + failure.message : failure.message;
  return fallback_chain(path, errors::tag_read(path_text(prepared), message), warnings);
}

// The tags of a file the tag reader read, with the header readers' technical information for
// the formats whose audio properties it was not asked for (read from `header_file`, nothing
// without one).
TrackTags tags_from_read(const taglib::TaggedFile& read, const std::filesystem::path& path, bool lean,
                         const std::optional<std::string>& extension, BinaryFile* header_file,
                         warn_session::WarnSession& warnings) {
  TrackTags tags;
  if (read.primary_tag) populate_tags_from_primary_safe(tags, *read.primary_tag, path, warnings);
  fill_technical_from_properties(tags, read.properties, !lean);
  if (lean && header_file != nullptr) {
    if (extension == "mp3") {
      if (auto frame = read_mp3_first_frame_technical(*header_file)) {
        if (!tags.sample_rate) tags.sample_rate = frame->sample_rate;
        if (!tags.channels) tags.channels = frame->channels;
        if (frame->duration_ms && *frame->duration_ms > 0) tags.duration_ms = frame->duration_ms;
      }
    } else {
      std::optional<TechnicalInfo> info;
      if (extension == "flac") {
        info = read_flac_streaminfo_technical(*header_file);
      } else if (extension == "aif" || extension == "aiff") {
        info = read_aiff_comm_technical(*header_file);
      } else if (extension == "wav") {
        info = read_wav_fmt_technical(*header_file);
      }
      if (info) fill_positive(tags, *info);
    }
  }
  set_container(tags, path);
  return tags;
}

Result<TrackTags> read_tags_through_path(const std::filesystem::path& path, bool resolved,
                                         warn_session::WarnSession& warnings) {
  if (is_dsd_path(path)) {
    auto prepared = prepare_unless_resolved(path, resolved);
    if (!prepared) return std::move(prepared).error();
    auto metadata = dsd_metadata::read_dsdiff_metadata(*prepared);
    if (!metadata) {
      return errors::tag_read(path_text(*prepared), "could not read DSD metadata (invalid or unsupported DSD file)");
    }
    TrackTags tags = tags_from_dsd(std::move(*metadata));
    set_container(tags, *prepared);
    apply_fallbacks(tags, *prepared);
    return tags;
  }

  if (is_wav_path(path) && wav_has_malformed_info_key(path)) return read_wav_tags_lenient(path, warnings);

  const bool lean = uses_lean_property_scan(path);
  auto prepared = prepare_unless_resolved(path, resolved);
  if (!prepared) return fallback_chain(path, std::move(prepared).error(), warnings);

  auto read = taglib::read_file(*prepared, taglib::ReadOptions{.read_audio_properties = !lean});
  if (!read) return tag_read_failed(path, *prepared, std::move(read).error(), warnings);
  std::optional<BinaryFile> header_file = lean ? BinaryFile::open(path) : std::nullopt;
  return tags_from_read(*read, path, lean, lower_extension(path), header_file ? &*header_file : nullptr, warnings);
}

// The resolved road with the file opened once: the WAV check, the tag reader and the header
// readers all read that one descriptor, and its status stands in for a stat of the path.
// Nothing when it cannot be opened: the road through the path then says why.
std::optional<Result<TrackTags>> read_opened_tags(const std::filesystem::path& path,
                                                  const std::optional<std::string>& extension,
                                                  warn_session::WarnSession& warnings) {
  auto file = BinaryFile::open_without_waiting(path);
  if (!file) return std::nullopt;
  if (!file->is_regular_file()) {
    return fallback_chain(path, errors::tag_read(path_text(path), "path is not a regular file"), warnings);
  }
  if (extension == "wav" && wav_has_malformed_info_key(*file)) return read_wav_tags_lenient(path, warnings);
  const bool lean = is_lean_property_extension(extension);
  auto read = taglib::read_open_file(path, file->descriptor(), taglib::ReadOptions{.read_audio_properties = !lean});
  if (!read) return tag_read_failed(path, path, std::move(read).error(), warnings);
  return tags_from_read(*read, path, lean, extension, &*file, warnings);
}

Result<TrackTags> read_tags_at(const std::filesystem::path& path, bool resolved,
                               warn_session::WarnSession& warnings) {
  if (resolved && !is_dsd_path(path)) {
    if (auto read = read_opened_tags(path, lower_extension(path), warnings)) return std::move(*read);
  }
  return read_tags_through_path(path, resolved, warnings);
}

}  // namespace

Result<TrackTags> read_tags(const std::filesystem::path& path, warn_session::WarnSession& warnings) {
  return read_tags_at(path, false, warnings);
}

TrackTags wav_tag_read_failure_fallback_tags(const std::filesystem::path& path) {
  TrackTags tags;
  (void)populate_wav_technical_from_file(tags, path);
  apply_fallbacks(tags, path);
  return tags;
}

Status mark_file_error_on_connection(sqlite::Database& db, std::int64_t file_id, std::string_view message) {
  auto changed = db.execute("UPDATE files SET status = 'error', error_message = ?2, updated_at = ?3 WHERE id = ?1",
                            file_id, message, catalogue_now_text());
  if (!changed) return std::move(changed).error();
  return {};
}

// ---- the reading thread and its channel ----

// The waiter is woken after the lock is let go, so that it does not wake only to wait for it.
void TagDecodeChannel::send(Result<TrackTags> result) {
  {
    std::lock_guard lock(mutex_);
    if (!result_ && !closed_) result_.emplace(std::move(result));
  }
  ready_.notify_all();
}

void TagDecodeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<Result<TrackTags>> TagDecodeChannel::receive_for(std::chrono::nanoseconds limit,
                                                               const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; })) return std::nullopt;
  if (result_) return std::move(*result_);
  return Result<TrackTags>(errors::tag_read(path_text(path), "tag read worker disconnected"));
}

Result<TrackTags> read_resolved_tags_caught(const std::filesystem::path& path,
                                            warn_session::WarnSession& warnings) {
  try {
    return read_tags_at(path, true, warnings);
  } catch (...) {
    const std::string detail = panic_payload_to_string(std::current_exception());
    tracing::emit(Level::Warn, kTarget, "tag read panicked — file skipped",
                  {{"path", path_text(path)}, {"error_type", "panic"}, {"detail", detail}});
    return errors::tag_read(path_text(path), "tag read panicked: " + detail);
  }
}

Result<std::shared_ptr<TagDecodeChannel>> spawn_tag_read(
    const std::filesystem::path& path, std::shared_ptr<warn_session::WarnSession> warnings) {
  auto channel = std::make_shared<TagDecodeChannel>();
  // A thread left waiting by an earlier read takes this one: starting a thread for every file
  // cost more than many of the reads.
  const bool started = io::detail::spawn_detached([channel, path, warnings = std::move(warnings)] {
    channel->send(read_resolved_tags_caught(path, *warnings));
    channel->close();
  });
  if (!started) return Error("failed to spawn thread");
  return channel;
}

Result<TrackTags> await_tag_decode_with_timeout(TagDecodeChannel& channel, const std::filesystem::path& path,
                                                std::chrono::nanoseconds limit) {
  if (auto received = channel.receive_for(limit, path)) return std::move(*received);
  return tag_read_timed_out(path, limit);
}

Error tag_read_timed_out(const std::filesystem::path& path, std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  tracing::emit(Level::Warn, kTarget, "tag read timed out — file skipped",
                {{"path", path_text(path)},
                 {"timeout_secs", static_cast<std::int64_t>(seconds)},
                 {"network", config::is_network_library_path(paths::storage_path_string(path))}});
  return errors::tag_read(path_text(path), "tag read timed out after " + std::to_string(seconds) + "s");
}

}  // namespace corvane::local::scanner::tags
