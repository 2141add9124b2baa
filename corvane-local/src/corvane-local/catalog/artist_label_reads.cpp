#include "corvane-local/catalog/artist_label_reads.hpp"

#include "corvane-local/db/sql_util.hpp"

namespace corvane::local::artist_label_reads {
namespace {

using sql::take;

constexpr std::string_view kArtistColumns =
    "SELECT\nar.id,\nCOALESCE(ar.name, '') AS name,\nCOALESCE(ar.image_url, '') AS image_url,\n"
    "COALESCE(ar.image_source, '') AS image_source,\n";
constexpr std::string_view kTrackCountCredits = "(SELECT COUNT(*) FROM track_artists ta WHERE ta.artist_id = ar.id) AS track_count";
constexpr std::string_view kTrackCountAlbums =
    "(SELECT COUNT(*) FROM tracks t JOIN albums a ON t.album_id = a.id WHERE a.album_artist_id = ar.id) AS track_count";

std::string artist_page_sql(bool credits) {
  std::string sql(kArtistColumns);
  sql += "COALESCE(ar.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
         "(SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = ar.id\n"
         "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)) AS album_count,\n";
  sql += credits ? kTrackCountCredits : kTrackCountAlbums;
  sql += "\nFROM artists ar\nWHERE EXISTS (\nSELECT 1 FROM albums a\nWHERE a.album_artist_id = ar.id\n"
         "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n)\n";
  if (credits) sql += "OR EXISTS (\nSELECT 1 FROM track_artists ta\nINNER JOIN tracks t ON t.id = ta.track_id\nWHERE ta.artist_id = ar.id\n)\n";
  // The row id ends the order, so artists with equal names keep one order across pages.
  sql += "ORDER BY COALESCE(ar.name, ''), ar.id\nLIMIT ?1 OFFSET ?2";
  return sql;
}

std::string artist_detail_sql(bool credits) {
  std::string sql(kArtistColumns);
  sql += "COALESCE(ar.biography, '') AS biography,\nCOALESCE(ar.enrichment_attempted_at, '') AS enrichment_attempted_at,\n"
         "(SELECT COUNT(*) FROM albums a WHERE a.album_artist_id = ar.id) AS album_count,\n";
  sql += credits ? kTrackCountCredits : kTrackCountAlbums;
  sql += "\nFROM artists ar WHERE ar.id = ?1";
  return sql;
}

constexpr std::string_view kLabelGroups =
    "SELECT\nTRIM(record_label) AS name,\nCOUNT(*) AS album_count,\nGROUP_CONCAT(id) AS album_row_ids\n"
    "FROM albums\nWHERE record_label IS NOT NULL AND TRIM(record_label) != ''\nGROUP BY TRIM(record_label)\n"
    "ORDER BY TRIM(record_label)\nLIMIT ?1 OFFSET ?2";
constexpr std::string_view kLabelGroupCount =
    "SELECT COUNT(*) FROM (\nSELECT TRIM(record_label) FROM albums\n"
    "WHERE record_label IS NOT NULL AND TRIM(record_label) != ''\nGROUP BY TRIM(record_label)\n)";
constexpr std::string_view kComposerGroups =
    "SELECT\nar.name,\nCOUNT(DISTINCT t.album_id) AS album_count,\nCOUNT(*) AS track_count,\n"
    "GROUP_CONCAT(DISTINCT t.album_id) AS album_row_ids\nFROM track_artists ta\n"
    "INNER JOIN artists ar ON ar.id = ta.artist_id\nINNER JOIN tracks t ON t.id = ta.track_id\n"
    "WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != ''\nGROUP BY ar.name\nORDER BY ar.name\n"
    "LIMIT ?1 OFFSET ?2";
constexpr std::string_view kComposerGroupCount =
    "SELECT COUNT(*) FROM (\nSELECT ar.name\nFROM track_artists ta\n"
    "INNER JOIN artists ar ON ar.id = ta.artist_id\n"
    "WHERE ta.role = 'composer' AND TRIM(COALESCE(ar.name, '')) != ''\nGROUP BY ar.name\n)";

// The columns after the id: the texts (with the biography for the detail), then the two counts.
Result<ArtistListRow> artist_from_row(const sqlite::Statement& s, bool with_biography) {
  ArtistListRow row;
  std::optional<Error> e;
  int column = 0;
  take(s, column++, row.id, e);
  take(s, column++, row.name, e);
  take(s, column++, row.image_url, e);
  take(s, column++, row.image_source, e);
  if (with_biography) take(s, column++, row.biography, e);
  take(s, column++, row.enrichment_attempted_at, e);
  take(s, column++, row.album_count, e);
  take(s, column, row.track_count, e);
  if (e) return std::move(*e);
  return row;
}

Result<AlbumGroupRow> album_group_from_row(const sqlite::Statement& s, bool with_track_count) {
  AlbumGroupRow row;
  std::optional<Error> e;
  int column = 0;
  take(s, column++, row.name, e);
  take(s, column++, row.album_count, e);
  if (with_track_count) take(s, column++, row.track_count, e);
  take(s, column, row.album_row_ids, e);
  if (e) return std::move(*e);
  return row;
}

sql::StagedRows<AlbumGroupRow> read_album_groups(sqlite::Database& db, std::string_view sql, bool with_track_count,
                                                 std::int64_t limit, std::int64_t offset) {
  return sql::read_staged_rows<AlbumGroupRow>(
      db, sql, [&](sqlite::Statement& statement) { return statement.bind_all(limit, offset); },
      [&](const sqlite::Statement& statement) { return album_group_from_row(statement, with_track_count); });
}

}  // namespace

sql::StagedRows<ArtistListRow> read_artist_page(sqlite::Database& db, bool with_credits, std::int64_t limit,
                                                std::int64_t offset) {
  return sql::read_staged_rows<ArtistListRow>(
      db, artist_page_sql(with_credits), [&](sqlite::Statement& statement) { return statement.bind_all(limit, offset); },
      [](const sqlite::Statement& statement) { return artist_from_row(statement, false); });
}

Result<ArtistListRow> read_artist_detail(sqlite::Database& db, bool with_credits, std::int64_t artist_id) {
  auto statement = db.prepare(artist_detail_sql(with_credits));
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(artist_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return artist_from_row(*statement, true);
}

sql::StagedRows<AlbumGroupRow> read_label_groups(sqlite::Database& db, std::int64_t limit, std::int64_t offset) {
  return read_album_groups(db, kLabelGroups, false, limit, offset);
}

Result<std::int64_t> count_label_groups(sqlite::Database& db) { return db.query_one<std::int64_t>(kLabelGroupCount); }

sql::StagedRows<AlbumGroupRow> read_composer_groups(sqlite::Database& db, std::int64_t limit, std::int64_t offset) {
  return read_album_groups(db, kComposerGroups, true, limit, offset);
}

Result<std::int64_t> count_composer_groups(sqlite::Database& db) {
  return db.query_one<std::int64_t>(kComposerGroupCount);
}

}  // namespace corvane::local::artist_label_reads
