#include "corvane-local/scanner/tags/new_track_rows.hpp"

#include <cstddef>
#include <utility>

#include "corvane-local/scanner/tags/album_rows.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/row_blocks.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr int kValuesPerRow = 26;

const RowBlocks& track_blocks() {
  static const RowBlocks blocks(
      "INSERT INTO tracks("
      "id, file_id, title, sort_title, album_id, track_number, track_total, disc_number, disc_total, "
      "duration_ms, sample_rate, bit_depth, channels, codec, container, is_dsd, dsd_rate, "
      "year, date, original_date, musicbrainz_recording_id, "
      "replaygain_track_gain, replaygain_track_peak, r128_track_gain, status, created_at, updated_at)",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'present', ?, ?)", kValuesPerRow,
      "");
  return blocks;
}

Status bind_row(sqlite::Statement& statement, int first, std::int64_t id, const NewTrackRow& row) {
  const TrackTags& tags = *row.tags;
  return bind_values(statement, first, id, row.file_id, row.title, natural_sort_key(row.title), row.album_id,
                     tags.track_number, tags.track_total, tags.disc_number, tags.disc_total, tags.duration_ms,
                     tags.sample_rate, tags.bit_depth, tags.channels, tags.codec, tags.container, tags.is_dsd,
                     tags.dsd_rate, tags.year, tags.date, tags.original_date, tags.musicbrainz_recording_id,
                     tags.replaygain_track_gain, tags.replaygain_track_peak, tags.r128_track_gain, row.now,
                     row.now);
}

}  // namespace

Result<std::vector<std::int64_t>> insert_new_track_rows(sqlite::Database& db, const std::vector<NewTrackRow>& rows) {
  auto ids = next_row_ids(db, "tracks", rows.size());
  if (!ids) return std::move(ids).error();
  auto written = track_blocks().write(db, rows.size(), [&](sqlite::Statement& statement, int first, std::size_t index) {
    return bind_row(statement, first, (*ids)[index], rows[index]);
  });
  if (!written) return std::move(written).error();
  return ids;
}

namespace {

Error missing_row_error() { return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode)); }

// Reads (id, key) rows into `ids`; every key asked for must come back.
template <typename Row, typename KeyOf>
Result<std::unordered_map<std::string, std::int64_t>> write_keyed(sqlite::Database& db, const RowBlocks& blocks,
                                                                   const std::vector<Row>& rows, KeyOf key_of,
                                                                   const RowBlocks::BindRow& bind) {
  std::unordered_map<std::string, std::int64_t> ids;
  ids.reserve(rows.size());
  auto written = blocks.write(db, rows.size(), bind, [&ids](const sqlite::Statement& statement) {
    ids.emplace(statement.get<std::string>(1), statement.get_int64(0));
  });
  if (!written) return std::move(written).error();
  for (const auto& row : rows) {
    if (!ids.contains(key_of(row))) return missing_row_error();
  }
  return ids;
}

Status run_for_ids(sqlite::Database& db, const RowBlocks& blocks, const std::vector<std::int64_t>& ids,
                   const RowBlocks::ReadRow& read = {}) {
  return blocks.write(
      db, ids.size(),
      [&ids](sqlite::Statement& statement, int first, std::size_t index) { return statement.bind(first, ids[index]); },
      read);
}

}  // namespace

Result<std::unordered_map<std::string, std::int64_t>> upsert_artist_rows(sqlite::Database& db,
                                                                         const std::vector<ArtistRow>& rows) {
  static const RowBlocks blocks(
      "INSERT INTO artists(name, sort_name, created_at, updated_at)", "(?, ?, ?, ?)", 4,
      "ON CONFLICT(name) DO UPDATE SET sort_name = excluded.sort_name, updated_at = excluded.updated_at "
      "RETURNING id, name");
  return write_keyed(db, blocks, rows, [](const ArtistRow& row) { return row.name; },
                     [&rows](sqlite::Statement& statement, int first, std::size_t index) {
                       const ArtistRow& row = rows[index];
                       return bind_values(statement, first, row.name, sort_name(row.name), row.now, row.now);
                     });
}

Result<std::unordered_map<std::string, std::int64_t>> insert_new_album_rows(sqlite::Database& db,
                                                                            const std::vector<NewAlbumRow>& rows) {
  static const RowBlocks blocks(
      "INSERT INTO albums("
      "id, title, sort_title, album_artist_id, year, date, release_date, "
      "musicbrainz_release_id, musicbrainz_release_group_id, "
      "replaygain_album_gain, replaygain_album_peak, identity_key, created_at, updated_at)",
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", 14, "RETURNING id, identity_key");
  return write_keyed(db, blocks, rows, [](const NewAlbumRow& row) { return row.identity_key; },
                     [&rows](sqlite::Statement& statement, int first, std::size_t index) {
                       const NewAlbumRow& row = rows[index];
                       const TrackTags& tags = *row.tags;
                       return bind_values(statement, first, row.id, row.title, resolve_album_sort_title(tags, row.title),
                                          row.artist_id, album_year_from_tags(tags), album_display_date(tags),
                                          tags.original_date, tags.musicbrainz_release_id,
                                          tags.musicbrainz_release_group_id, tags.replaygain_album_gain,
                                          tags.replaygain_album_peak, row.identity_key, row.now, row.now);
                     });
}

Status replace_track_links(sqlite::Database& db, const std::vector<std::int64_t>& track_ids,
                           const std::vector<TrackArtistLink>& artists, const std::vector<TrackGenreLink>& genres) {
  static const RowBlocks delete_artists("WITH v(id) AS (", "(?)", 1,
                                        ") DELETE FROM track_artists WHERE track_id IN (SELECT id FROM v)");
  static const RowBlocks delete_genres("WITH v(id) AS (", "(?)", 1,
                                       ") DELETE FROM track_genres WHERE track_id IN (SELECT id FROM v)");
  static const RowBlocks add_artists("INSERT OR IGNORE INTO track_artists(track_id, artist_id, role)", "(?, ?, ?)",
                                     3, "");
  static const RowBlocks add_genres("INSERT OR IGNORE INTO track_genres(track_id, genre_id)", "(?, ?)", 2, "");
  if (auto deleted = run_for_ids(db, delete_artists, track_ids); !deleted) return deleted;
  if (auto deleted = run_for_ids(db, delete_genres, track_ids); !deleted) return deleted;
  if (auto added = add_artists.write(db, artists.size(),
                                     [&artists](sqlite::Statement& statement, int first, std::size_t index) {
                                       const TrackArtistLink& link = artists[index];
                                       return bind_values(statement, first, link.track_id, link.artist_id, link.role);
                                     });
      !added) {
    return added;
  }
  return add_genres.write(db, genres.size(), [&genres](sqlite::Statement& statement, int first, std::size_t index) {
    return bind_values(statement, first, genres[index].track_id, genres[index].genre_id);
  });
}

Status mark_files_present(sqlite::Database& db, const std::vector<PresentFile>& files) {
  // A file the walk left present without an error only needs its time: setting its status again
  // would rewrite its entries in every index that holds the status.
  static const RowBlocks status_blocks("WITH v(id) AS (", "(?)", 1,
                                       ") UPDATE files SET status = 'present', error_message = NULL "
                                       "WHERE id IN (SELECT id FROM v) "
                                       "AND (status IS NOT 'present' OR error_message IS NOT NULL)");
  static const RowBlocks time_blocks("WITH v(id, updated_at) AS (", "(?, ?)", 2,
                                     ") UPDATE files SET updated_at = v.updated_at FROM v WHERE files.id = v.id");
  if (auto marked = status_blocks.write(db, files.size(),
                                        [&files](sqlite::Statement& statement, int first, std::size_t index) {
                                          return statement.bind(first, files[index].file_id);
                                        });
      !marked) {
    return marked;
  }
  return time_blocks.write(db, files.size(), [&files](sqlite::Statement& statement, int first, std::size_t index) {
    return bind_values(statement, first, files[index].file_id, files[index].now);
  });
}

Status insert_queued_jobs(sqlite::Database& db, const std::vector<QueuedJob>& jobs) {
  // Ordered by the job's place in the list: ids follow it as they would job after job.
  static const RowBlocks blocks(
      "WITH v(place, file_id, enrichment_key, job_type, now) AS (", "(?, ?, ?, ?, ?)", 5,
      ") INSERT OR IGNORE INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
      "SELECT f.folder_id, f.id, CASE WHEN v.file_id IS NULL THEN v.enrichment_key ELSE f.absolute_path END, "
      "v.job_type, 'pending', v.now, v.now "
      "FROM v LEFT JOIN files f ON f.id = v.file_id "
      "WHERE v.file_id IS NULL OR f.id IS NOT NULL "
      "ORDER BY v.place");
  return blocks.write(db, jobs.size(), [&jobs](sqlite::Statement& statement, int first, std::size_t index) {
    const QueuedJob& job = jobs[index];
    const std::optional<std::string> key =
        job.file_id ? std::nullopt : std::optional<std::string>(job.enrichment_key);
    return bind_values(statement, first, static_cast<std::int64_t>(index), job.file_id, key,
                       std::string(job.job_type), job.now);
  });
}

Result<bool> any_file_has_track(sqlite::Database& db, const std::vector<std::int64_t>& file_ids) {
  static const RowBlocks blocks("WITH v(id) AS (", "(?)", 1,
                                ") SELECT 1 FROM tracks WHERE file_id IN (SELECT id FROM v) LIMIT 1");
  bool found = false;
  auto read = run_for_ids(db, blocks, file_ids, [&found](const sqlite::Statement&) { found = true; });
  if (!read) return std::move(read).error();
  return found;
}

Result<std::map<std::int64_t, std::string>> stored_file_paths(sqlite::Database& db,
                                                              const std::vector<std::int64_t>& file_ids) {
  static const RowBlocks blocks("WITH v(id) AS (", "(?)", 1,
                                ") SELECT id, absolute_path FROM files WHERE id IN (SELECT id FROM v) "
                                "AND absolute_path IS NOT NULL");
  std::map<std::int64_t, std::string> paths;
  auto read = run_for_ids(db, blocks, file_ids, [&paths](const sqlite::Statement& statement) {
    paths.emplace(statement.get_int64(0), statement.get<std::string>(1));
  });
  if (!read) return std::move(read).error();
  return paths;
}

Result<std::map<std::string, std::int64_t, std::less<>>> albums_by_identity_key(sqlite::Database& db,
                                                                                const std::set<std::string, std::less<>>& keys) {
  static const RowBlocks blocks("WITH v(identity_key) AS (", "(?)", 1,
                                ") SELECT v.identity_key, "
                                "(SELECT id FROM albums a WHERE a.identity_key = v.identity_key LIMIT 1) FROM v");
  const std::vector<std::string> listed(keys.begin(), keys.end());
  std::map<std::string, std::int64_t, std::less<>> found;
  auto read = blocks.write(
      db, listed.size(),
      [&listed](sqlite::Statement& statement, int first, std::size_t index) {
        return statement.bind(first, listed[index]);
      },
      [&found](const sqlite::Statement& statement) {
        if (!statement.is_null(1)) found.emplace(statement.get<std::string>(0), statement.get_int64(1));
      });
  if (!read) return std::move(read).error();
  return found;
}

Result<std::set<std::pair<std::string, std::int64_t>>> pairs_with_keyless_albums(
    sqlite::Database& db, const std::set<std::pair<std::string, std::int64_t>>& pairs) {
  static const RowBlocks blocks("WITH v(title, artist_id) AS (", "(?, ?)", 2,
                                ") SELECT v.title, v.artist_id FROM v WHERE EXISTS (SELECT 1 FROM albums a "
                                "WHERE a.title = v.title AND a.album_artist_id = v.artist_id "
                                "AND (a.identity_key IS NULL OR TRIM(a.identity_key) = ''))");
  const std::vector<std::pair<std::string, std::int64_t>> listed(pairs.begin(), pairs.end());
  std::set<std::pair<std::string, std::int64_t>> found;
  auto read = blocks.write(
      db, listed.size(),
      [&listed](sqlite::Statement& statement, int first, std::size_t index) {
        return bind_values(statement, first, listed[index].first, listed[index].second);
      },
      [&found](const sqlite::Statement& statement) {
        found.emplace(statement.get<std::string>(0), statement.get_int64(1));
      });
  if (!read) return std::move(read).error();
  return found;
}

Result<std::set<std::int64_t>> files_with_walk_artwork(sqlite::Database& db, const std::vector<std::int64_t>& file_ids) {
  static const RowBlocks blocks("WITH v(id) AS (", "(?)", 1,
                                ") SELECT DISTINCT file_id FROM walk_file_artwork WHERE file_id IN (SELECT id FROM v)");
  std::set<std::int64_t> parked;
  auto read = run_for_ids(db, blocks, file_ids,
                          [&parked](const sqlite::Statement& statement) { parked.insert(statement.get_int64(0)); });
  if (!read) return std::move(read).error();
  return parked;
}

}  // namespace corvane::local::scanner::tags
