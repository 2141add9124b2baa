#pragma once
// The rows behind an album's detail view, the paged track list and a single track: artist,
// genre, cover and file columns joined as the page shows them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::album_detail_rows {

struct AlbumDetailRow {
  std::string title;
  std::string artist_name;
  std::optional<std::int64_t> year;
  std::string genre;  // the album's own, else its tracks' genres by frequency
  std::int64_t track_count = 0;
  std::int64_t total_duration_ms = 0;
  std::string cover_art_url;
  std::string embedded_cover_hash;
  std::string folder_cover_hash;
  std::string created_at;
  std::string updated_at;
  std::string label;
  std::string release_date;
  std::string enrichment_attempted_at;
  std::string artist_bio;
  std::string thumb_hash;
  std::string sample_file_path;
  std::string identity_key;
};
Result<AlbumDetailRow> read_album_detail_row(sqlite::Database& db, std::int64_t album_id);

// `has_track_artists`: whether the catalogue has per-track credits; without them the album
// artist is every track's performer and no composer is known.
struct AlbumTrackRow {
  std::int64_t id = 0;
  std::string title;
  std::int64_t track_number = 0, disc_number = 0, duration = 0;  // duration in seconds
  std::string format;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string file_path, machine_id, artist_name, lyrics, lyrics_source, composer;
};
// In disc, track, title order.
Result<std::vector<AlbumTrackRow>> read_album_track_rows(sqlite::Database& db, std::int64_t album_id,
                                                         bool has_track_artists);

struct TrackPageRow {
  std::int64_t id = 0;
  std::string title, artist, album_title;
  std::int64_t duration = 0;
  std::string format;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string file_path, machine_id;
  std::int64_t track_number = 0, disc_number = 0;
  std::optional<std::int64_t> album_id;
};
// One page of all tracks by artist, album, disc, track and title; `visit` runs for each row
// while the page is read, and its error ends the read.
Status for_each_track_page_row(sqlite::Database& db, bool has_track_artists, std::int64_t limit, std::int64_t offset,
                               const std::function<Status(const TrackPageRow&)>& visit);
Result<std::int64_t> count_tracks(sqlite::Database& db);

// Every value that is NULL or not of its type is unset.
struct SingleTrackRow {
  std::optional<std::string> title;
  std::optional<std::int64_t> duration;
  std::optional<std::string> format;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::optional<std::string> file_path, machine_id;
  std::optional<std::int64_t> track_number, disc_number;
  std::optional<std::string> artist, album_title;
};
Result<SingleTrackRow> read_single_track_row(sqlite::Database& db, std::int64_t track_id, bool has_track_artists);

}  // namespace corvane::local::album_detail_rows
