#pragma once
// The SQL that fills an empty catalogue with a synthetic library for the benches that read or
// upkeep a large catalogue without scanning one: one folder, `artists` artists, albums of
// `tracks_per_album` tracks, one file a track.

#include <string>

namespace corvane::bench {

struct SyntheticCatalog {
  int tracks = 0;
  int tracks_per_album = 10;
  int artists = 800;
  int first_year = 1970;
  int years = 50;
  bool cover_thumb_hashes = false;  // every album gets a cover thumbnail hash
  // As a scan of bench/scan/make_tree.sh's scattered tree leaves it: consecutive tracks belong
  // to different albums, an album's tracks lie all over the table.
  bool scattered = false;
};

// The statements of the fill, without a transaction of their own.
inline std::string synthetic_catalog_sql(const SyntheticCatalog& shape) {
  const std::string albums = std::to_string(shape.tracks / shape.tracks_per_album + 1);
  const std::string tracks = std::to_string(shape.tracks);
  const std::string artists = std::to_string(shape.artists);
  const std::string per_album = std::to_string(shape.tracks_per_album);
  const auto numbers_to = [](const std::string& last) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") ";
  };
  return "INSERT INTO folders(id, path) VALUES (1, '/music');" + numbers_to(artists) +
         "INSERT INTO artists(id, name, sort_name) SELECT i, 'Artist ' || i, 'Artist ' || printf('%04d', i) FROM n;" +
         numbers_to(albums) +
         "INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, status" +
         (shape.cover_thumb_hashes ? ", cover_art_thumb_hash" : "") +
         ", created_at, updated_at) SELECT i, 'Album ' || i, 'Album ' || printf('%06d', i), 1 + i % " + artists +
         ", " + std::to_string(shape.first_year) + " + i % " + std::to_string(shape.years) + ", " + per_album +
         ", 'present'" + (shape.cover_thumb_hashes ? ", printf('%016x', i * 7919)" : "") + ", '2026', '2026' FROM n;" +
         numbers_to(tracks) +
         "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
         "SELECT i, 1, '/music/' || i || '.flac', i || '.flac', i || '.flac', 'flac', 1000, '2026' FROM n;" +
         numbers_to(tracks) +
         "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, duration_ms, status) "
         "SELECT i, i, 'Track ' || i, 'Track ' || i, " +
         (shape.scattered ? "1 + (i - 1) % " + albums + ", 1 + (i - 1) / " + albums
                          : "1 + (i - 1) / " + per_album + ", 1 + (i - 1) % " + per_album) +
         ", 1, 240000, 'present' FROM n;";
}

}  // namespace corvane::bench
