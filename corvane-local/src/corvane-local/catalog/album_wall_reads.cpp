#include "corvane-local/catalog/album_wall_reads.hpp"

#include <fmt/format.h>

#include "corvane-local/db/sql_util.hpp"

namespace corvane::local::album_wall_reads {
namespace {

// Every insert, update and delete on albums, artists and tracks adds a row to catalog_changes
// through these triggers, which moves its AUTOINCREMENT sequence up (it never goes down). While
// all of them exist, an unchanged sequence means an unchanged order. The names are compared one
// by one: an IN list would build a temporary table on every page.
constexpr std::string_view kChangeStampSql =
    "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'catalog_changes'),\n"
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND ("
    "name = 'trg_local_albums_insert' OR name = 'trg_local_albums_update' OR name = 'trg_local_albums_delete' OR "
    "name = 'trg_local_artists_insert' OR name = 'trg_local_artists_update' OR name = 'trg_local_artists_delete' OR "
    "name = 'trg_local_tracks_insert' OR name = 'trg_local_tracks_update' OR name = 'trg_local_tracks_delete')),\n"
    "(SELECT MAX(id) FROM albums)";
constexpr std::int64_t kChangeTriggers = 9;

constexpr std::string_view kYearExpression =
    "COALESCE(a.year, CASE WHEN a.release_date GLOB '[0-9][0-9][0-9][0-9]*' "
    "THEN CAST(substr(a.release_date, 1, 4) AS INTEGER) END)";

constexpr std::string_view kArtworkSourceExpression =
    "CASE WHEN aw.source = 'embedded' AND COALESCE(aw.hash, '') <> '' THEN 'embedded' "
    "WHEN aw.source = 'folder' AND COALESCE(aw.hash, '') <> '' THEN 'folder' "
    "WHEN aw.source = 'external' THEN 'external' "
    "WHEN a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) <> '' THEN 'enrichment' "
    "ELSE 'none' END";

// The album's own columns; what comes from its tracks the wall adds from its track summary. The
// text before the id list is made once.
std::string album_wall_rows_sql(std::size_t count) {
  static const std::string head = fmt::format(
      "SELECT a.id, COALESCE(a.title, ''), COALESCE(ar.name, ''), {year} AS year,\n"
      "COALESCE(NULLIF(TRIM(a.genre), ''), '') AS genre, COALESCE(a.track_count, 0),\n"
      "COALESCE(a.cover_art_url, ''),\n"
      "CASE WHEN aw.source = 'embedded' THEN COALESCE(aw.hash, '') ELSE '' END,\n"
      "CASE WHEN aw.source = 'folder' THEN COALESCE(aw.hash, '') ELSE '' END,\n"
      "CASE WHEN aw.source = 'external' THEN COALESCE(aw.hash, '') ELSE '' END,\n"
      "{source} AS artwork_source, {source} AS winning_source,\n"
      "COALESCE(a.created_at, ''), COALESCE(a.updated_at, ''),\n"
      "COALESCE(a.enrichment_attempted_at, ''), COALESCE(a.cover_art_thumb_hash, ''),\n"
      "COALESCE(a.identity_key, '')\n"
      "FROM albums a\n"
      "LEFT JOIN artists ar ON ar.id = a.album_artist_id\n"
      "LEFT JOIN artwork aw ON aw.id = a.artwork_id\n"
      "WHERE a.id IN (",
      fmt::arg("year", kYearExpression), fmt::arg("source", kArtworkSourceExpression));
  return head + sql::placeholders(count) + ")";
}

std::string album_version_members_sql(std::size_t count) {
  static const std::string tail = fmt::format(
      ") AND EXISTS (SELECT 1 FROM tracks w WHERE w.album_id = a.id)\n"
      "GROUP BY a.identity_key\n"
      ")\n"
      "SELECT a.id, a.identity_key, c.canonical_id, {year} AS year, COALESCE(a.track_count, 0) AS track_count,\n"
      "COALESCE(a.musicbrainz_release_id, '') AS musicbrainz_release_id,\n"
      "COALESCE(a.cover_art_thumb_hash, '') AS cover_art_thumb_hash\n"
      "FROM albums a INNER JOIN canonical_for_keys c ON c.identity_key = a.identity_key\n"
      "WHERE EXISTS (SELECT 1 FROM tracks w WHERE w.album_id = a.id)\n"
      "ORDER BY a.identity_key, a.id",
      fmt::arg("year", kYearExpression));
  return "WITH canonical_for_keys AS (\n"
         "SELECT a.identity_key AS identity_key, MIN(a.id) AS canonical_id FROM albums a\n"
         "WHERE a.identity_key IN (" + sql::placeholders(count) + tail;
}

Result<AlbumWallRow> album_wall_row_from_row(const sqlite::Statement& s) {
  AlbumWallRow row;
  if (auto read = s.read_all_checked(row.id, row.title, row.artist_name, row.year, row.genre,
                                     row.track_count, row.cover_art_url, row.embedded_cover_hash,
                                     row.folder_cover_hash, row.external_cover_hash,
                                     row.artwork_source, row.winning_source, row.created_at,
                                     row.updated_at, row.enrichment_attempted_at,
                                     row.cover_art_thumb_hash, row.identity_key);
      !read) {
    return std::move(read).error();
  }
  return row;
}

Result<AlbumVersionMember> album_version_member_from_row(const sqlite::Statement& s) {
  AlbumVersionMember row;
  if (auto read = s.read_all_checked(row.row_id, row.identity_key, row.canonical_id, row.year,
                                     row.track_count, row.musicbrainz_release_id,
                                     row.cover_art_thumb_hash);
      !read) {
    return std::move(read).error();
  }
  return row;
}

}  // namespace

std::optional<ChangeStamp> read_change_stamp(sqlite::Database& db) {
  auto statement = db.prepare(kChangeStampSql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto triggers = statement->read<std::int64_t>(1);
  if (!triggers || *triggers != kChangeTriggers || statement->is_null(0)) return std::nullopt;
  auto sequence = statement->read<std::int64_t>(0);
  auto max_id = statement->is_null(2) ? Result<std::int64_t>(std::int64_t{0}) : statement->read<std::int64_t>(2);
  if (!sequence || !max_id) return std::nullopt;
  return ChangeStamp{*sequence, *max_id};
}

Result<std::vector<std::int64_t>> read_canonical_album_ids(sqlite::Database& db) {
  // The order ends with the album id, so that albums with equal sort keys keep one order across
  // pages and no album is skipped or repeated from one page to the next.
  static const std::string sql = fmt::format(
      "SELECT a.id FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id\n"
      "WHERE {}\n"
      "ORDER BY COALESCE(ar.sort_name, ''), a.sort_title, a.id",
      kCanonicalAlbumCondition);
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  return sql::collect<std::int64_t>(*statement,
                                    [](const sqlite::Statement& s) { return s.read<std::int64_t>(0); });
}

sql::StagedRows<AlbumWallRow> read_album_wall_rows(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
  return sql::read_staged_rows<AlbumWallRow>(
      db, album_wall_rows_sql(ids.size()),
      [&](sqlite::Statement& statement) { return sql::bind_ids(statement, 0, ids); }, album_wall_row_from_row);
}

sql::StagedRows<AlbumVersionMember> read_album_version_members(sqlite::Database& db,
                                                                const std::vector<std::string>& identity_keys) {
  return sql::read_staged_rows<AlbumVersionMember>(
      db, album_version_members_sql(identity_keys.size()),
      [&](sqlite::Statement& statement) -> Status {
        for (std::size_t i = 0; i < identity_keys.size(); ++i) {
          if (auto bound = statement.bind(static_cast<int>(i + 1), identity_keys[i]); !bound) return bound;
        }
        return {};
      },
      album_version_member_from_row);
}

}  // namespace corvane::local::album_wall_reads
