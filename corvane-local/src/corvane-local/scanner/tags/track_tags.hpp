#pragma once
// The decoded tags and technical information of one audio file: what tag reading produces,
// staging stores and materialisation turns into albums, artists and tracks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::local::scanner::tags {

struct TrackTags {
  std::optional<std::string> title;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::vector<std::string> artists;
  std::vector<std::string> composers;
  std::vector<std::string> genres;
  bool is_compilation = false;
  std::optional<std::int64_t> track_number;
  std::optional<std::int64_t> track_total;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> disc_total;
  std::optional<std::int64_t> year;
  std::optional<std::string> date;
  std::optional<std::string> original_date;
  std::optional<std::string> album_sort_title;
  std::optional<std::string> musicbrainz_recording_id;
  std::optional<std::string> musicbrainz_release_id;
  std::optional<std::string> musicbrainz_release_group_id;
  std::optional<double> replaygain_track_gain;
  std::optional<double> replaygain_track_peak;
  std::optional<double> replaygain_album_gain;
  std::optional<double> replaygain_album_peak;
  std::optional<double> r128_track_gain;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::int64_t> channels;
  std::optional<std::string> codec;
  std::optional<std::string> container;
  bool is_dsd = false;
  std::optional<std::int64_t> dsd_rate;
  bool album_artist_is_synthetic = false;

  bool operator==(const TrackTags&) const = default;
};

}  // namespace corvane::local::scanner::tags
