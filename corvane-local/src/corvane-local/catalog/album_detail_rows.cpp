#include "corvane-local/catalog/album_detail_rows.hpp"

#include "corvane-local/catalog/track_sql_expressions.hpp"
#include "corvane-local/db/sql_util.hpp"

namespace corvane::local::album_detail_rows {
namespace {

using sql::take;

const std::string kDetailFormatExpression(track_sql_expressions::kFormat);
const std::string kDetailPerformerExpression(track_sql_expressions::kPerformer);
const std::string kDetailComposerExpression(track_sql_expressions::kComposer);

// No statement names track_artists when the catalogue has none.
std::string performer_expression(bool has_track_artists) {
  return has_track_artists ? kDetailPerformerExpression : std::string("COALESCE(ar.name, '')");
}

constexpr std::string_view kAlbumDetailSql =
    "SELECT\n"
    "a.id,\n"
    "COALESCE(a.title, '') AS title,\n"
    "COALESCE(ar.name, '') AS artist_name,\n"
    "a.year,\n"
    "COALESCE(NULLIF(TRIM(a.genre), ''), (SELECT GROUP_CONCAT(gname, ', ') FROM (\n"
    "SELECT g.name AS gname, COUNT(*) AS cnt\nFROM tracks t\nINNER JOIN track_genres tg ON tg.track_id = t.id\n"
    "INNER JOIN genres g ON g.id = tg.genre_id\nWHERE t.album_id = a.id\nGROUP BY g.name\nORDER BY cnt DESC, gname ASC)), '')"
    " AS genre,\n"
    "COALESCE(a.track_count, 0) AS track_count,\n"
    "(SELECT COALESCE(SUM(COALESCE(t.duration_ms, 0)), 0)\nFROM tracks t\nWHERE t.album_id = a.id) AS total_duration,\n"
    "COALESCE(a.cover_art_url, '') AS cover_art_url,\n"
    "COALESCE((SELECT aw.hash FROM artwork aw\nWHERE aw.id = a.artwork_id AND aw.source = 'embedded' LIMIT 1), '')"
    " AS embedded_cover_hash,\n"
    "COALESCE((SELECT aw.hash FROM artwork aw\nWHERE aw.id = a.artwork_id AND aw.source = 'folder' LIMIT 1), '')"
    " AS folder_cover_hash,\n"
    "'' AS format,\nNULL AS bit_depth,\nNULL AS sample_rate,\n"
    "COALESCE(a.created_at, '') AS created_at,\nCOALESCE(a.updated_at, '') AS updated_at,\n"
    "'' AS source_id,\n'' AS machine_id,\n"
    "COALESCE(a.label, '') AS label,\nCOALESCE(a.release_date, '') AS release_date,\n"
    "COALESCE(a.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
    "COALESCE(ar.biography, '') AS artist_bio,\n"
    "COALESCE(a.cover_art_thumb_hash, '') AS cover_art_thumb_hash,\n"
    "COALESCE((SELECT MIN(f.absolute_path)\nFROM tracks t\nJOIN files f ON f.id = t.file_id\nWHERE t.album_id = a.id), '')"
    " AS sample_file_path,\n"
    "COALESCE(a.identity_key, '') AS identity_key\n"
    "FROM albums a\nLEFT JOIN artists ar ON ar.id = a.album_artist_id\nWHERE a.id = ?1";

std::string album_tracks_sql(std::string_view composer, std::string_view performer) {
  std::string sql = "SELECT\nt.id,\nCOALESCE(t.title, '') AS title,\nCOALESCE(t.track_number, 0) AS track_number,\n"
                    "COALESCE(t.disc_number, 0) AS disc_number,\nCOALESCE(t.duration_ms, 0) / 1000 AS duration,\nUPPER(";
  sql += kDetailFormatExpression;
  sql += ") AS format,\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, '') AS file_path,\n'' AS machine_id,\n";
  sql += "/*album-open-artist-unwrapped*/";
  sql += performer;
  sql += " AS artist_name,\nCOALESCE(t.lyrics, '') AS lyrics,\nCOALESCE(t.lyrics_source, '') AS lyrics_source,\nCOALESCE(";
  sql += composer;
  sql += ", '') AS composer\nFROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\n"
         "LEFT JOIN artists ar ON ar.id = al.album_artist_id\nLEFT JOIN files f ON f.id = t.file_id\n"
         "WHERE t.album_id = ?1\n"
         "ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), COALESCE(t.title, ''), t.id";
  return sql;
}

Result<AlbumTrackRow> album_track_from_row(const sqlite::Statement& s) {
  AlbumTrackRow row;
  if (auto read = s.read_all_checked(row.id, row.title, row.track_number, row.disc_number, row.duration,
                                     row.format, row.bit_depth, row.sample_rate, row.file_path,
                                     row.machine_id, row.artist_name, row.lyrics, row.lyrics_source,
                                     row.composer);
      !read) {
    return std::move(read).error();
  }
  return row;
}

Result<TrackPageRow> track_page_from_row(const sqlite::Statement& s) {
  TrackPageRow row;
  if (auto read = s.read_all_checked(row.id, row.title, row.artist, row.album_title, row.duration,
                                     row.format, row.bit_depth, row.sample_rate, row.file_path,
                                     row.machine_id, row.track_number, row.disc_number, row.album_id);
      !read) {
    return Error("read track row failed: " + read.error().message);
  }
  return row;
}

template <typename T>
std::optional<T> lenient(const sqlite::Statement& statement, int column) {
  if (statement.is_null(column)) return std::nullopt;
  auto value = statement.read<T>(column);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

Result<AlbumDetailRow> read_album_detail_row(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(kAlbumDetailSql);
  if (!statement) return Error("prepare album query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(album_id); !bound) return Error("album query failed: " + bound.error().message);
  auto has_row = statement->step();
  if (!has_row) return Error("album query failed: " + has_row.error().message);
  if (!*has_row) return Error("album query failed: " + std::string(sqlite::kNoRowsText));
  const sqlite::Statement& s = *statement;
  AlbumDetailRow row;
  std::optional<Error> e;
  take(s, 1, row.title, e);
  take(s, 2, row.artist_name, e);
  take(s, 3, row.year, e);
  take(s, 4, row.genre, e);
  take(s, 5, row.track_count, e);
  take(s, 6, row.total_duration_ms, e);
  take(s, 7, row.cover_art_url, e);
  take(s, 8, row.embedded_cover_hash, e);
  take(s, 9, row.folder_cover_hash, e);
  take(s, 13, row.created_at, e);
  take(s, 14, row.updated_at, e);
  take(s, 17, row.label, e);
  take(s, 18, row.release_date, e);
  take(s, 19, row.enrichment_attempted_at, e);
  take(s, 20, row.artist_bio, e);
  take(s, 21, row.thumb_hash, e);
  take(s, 22, row.sample_file_path, e);
  take(s, 23, row.identity_key, e);
  if (e) return Error("album query failed: " + e->message);
  return row;
}

Result<std::vector<AlbumTrackRow>> read_album_track_rows(sqlite::Database& db, std::int64_t album_id,
                                                         bool has_track_artists) {
  auto statement = db.prepare(
      album_tracks_sql(has_track_artists ? kDetailComposerExpression : "NULL", performer_expression(has_track_artists)));
  if (!statement) return Error("prepare tracks by album failed: " + statement.error().message);
  if (auto bound = statement->bind_all(album_id); !bound) {
    return Error("query tracks by album failed: " + bound.error().message);
  }
  auto rows = sql::collect<AlbumTrackRow>(*statement, album_track_from_row);
  if (!rows) return Error("read album track row failed: " + rows.error().message);
  return rows;
}

Status for_each_track_page_row(sqlite::Database& db, bool has_track_artists, std::int64_t limit, std::int64_t offset,
                               const std::function<Status(const TrackPageRow&)>& visit) {
  const std::string sql =
      "SELECT\nt.id,\nCOALESCE(t.title, '') AS title,\n" + performer_expression(has_track_artists) +
      " AS artist_name,\nCOALESCE(al.title, '') AS album_title,\nCOALESCE(t.duration_ms, 0) / 1000 AS duration,\nUPPER(" +
      kDetailFormatExpression +
      ") AS format,\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, '') AS file_path,\n'' AS machine_id,\n"
      "COALESCE(t.track_number, 0) AS track_number,\nCOALESCE(t.disc_number, 0) AS disc_number,\nal.id AS album_id\n"
      "FROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\nLEFT JOIN artists ar ON ar.id = al.album_artist_id\n"
      "LEFT JOIN files f ON f.id = t.file_id\n"
      "ORDER BY COALESCE(ar.name, ''), COALESCE(al.title, ''), COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), "
      "COALESCE(t.title, ''), t.id\nLIMIT ?1 OFFSET ?2";
  auto statement = db.prepare(sql);
  if (!statement) return Error("prepare tracks query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(limit, offset); !bound) return Error("query tracks failed: " + bound.error().message);
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Error("read track row failed: " + has_row.error().message);
    if (!*has_row) return {};
    auto row = track_page_from_row(*statement);
    if (!row) return std::move(row).error();
    if (auto visited = visit(*row); !visited) return visited;
  }
}

Result<std::int64_t> count_tracks(sqlite::Database& db) { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks"); }

Result<SingleTrackRow> read_single_track_row(sqlite::Database& db, std::int64_t track_id, bool has_track_artists) {
  const std::string sql = "SELECT\nt.title,\nCOALESCE(t.duration_ms, 0) / 1000,\nUPPER(" + kDetailFormatExpression +
                          "),\nt.bit_depth,\nt.sample_rate,\nCOALESCE(f.absolute_path, ''),\n'' AS machine_id,\n"
                          "t.track_number,\nt.disc_number,\n" + performer_expression(has_track_artists) +
                          ",\nCOALESCE(al.title, '')\nFROM tracks t\nLEFT JOIN albums al ON al.id = t.album_id\n"
                          "LEFT JOIN artists ar ON ar.id = al.album_artist_id\nLEFT JOIN files f ON f.id = t.file_id\n"
                          "WHERE t.id = ?1\nLIMIT 1";
  auto statement = db.prepare(sql);
  if (!statement) return Error("prepare local_library_get_track failed: " + statement.error().message);
  if (auto bound = statement->bind_all(track_id); !bound) return Error("load track row failed: " + bound.error().message);
  auto has_row = statement->step();
  if (!has_row) return Error("load track row failed: " + has_row.error().message);
  if (!*has_row) return Error("load track row failed: " + std::string(sqlite::kNoRowsText));
  const sqlite::Statement& s = *statement;
  SingleTrackRow row;
  row.title = lenient<std::string>(s, 0);
  row.duration = lenient<std::int64_t>(s, 1);
  row.format = lenient<std::string>(s, 2);
  row.bit_depth = lenient<std::int64_t>(s, 3);
  row.sample_rate = lenient<std::int64_t>(s, 4);
  row.file_path = lenient<std::string>(s, 5);
  row.machine_id = lenient<std::string>(s, 6);
  row.track_number = lenient<std::int64_t>(s, 7);
  row.disc_number = lenient<std::int64_t>(s, 8);
  row.artist = lenient<std::string>(s, 9);
  row.album_title = lenient<std::string>(s, 10);
  return row;
}

}  // namespace corvane::local::album_detail_rows
