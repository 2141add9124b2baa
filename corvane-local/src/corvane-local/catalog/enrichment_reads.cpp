#include "corvane-local/catalog/enrichment_rows.hpp"

namespace corvane::local::enrichment_rows {
namespace {

constexpr std::string_view kAlbumArtworkIsLocal =
    "SELECT EXISTS ( SELECT 1 FROM albums a JOIN artwork aw ON aw.id = a.artwork_id WHERE a.id = ?1 AND aw.source IN "
    "('embedded', 'folder') )";
constexpr std::string_view kFirstPresentTrackPath =
    "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id WHERE t.album_id = ?1 AND t.status = "
    "'present' ORDER BY COALESCE(t.disc_number, 0), COALESCE(t.track_number, 0), t.id LIMIT 1";
constexpr std::string_view kPortraitOfAlbumArtist =
    "SELECT EXISTS ( SELECT 1 FROM artists ar WHERE ar.image_url IS NOT NULL AND TRIM(ar.image_url) != '' AND "
    "TRIM(ar.image_url) = TRIM(?2) AND ( ar.id = (SELECT album_artist_id FROM albums WHERE id = ?1) OR ar.id IN ( "
    "SELECT ta.artist_id FROM tracks t JOIN track_artists ta ON ta.track_id = t.id WHERE t.album_id = ?1 AND t.status "
    "= 'present' ) ) )";
constexpr std::string_view kTerminalAlbumFailures =
    "SELECT COUNT(*) FROM albums a WHERE a.enrichment_terminal_reason IS NOT NULL AND EXISTS (SELECT 1 FROM tracks t "
    "WHERE t.album_id = a.id)";
constexpr std::string_view kFailingAlbumSamples =
    "SELECT a.id, a.title, COALESCE(ar.name, ''), a.enrichment_failure_count, COALESCE(a.enrichment_terminal_reason, "
    "'') FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE EXISTS (SELECT 1 FROM tracks t WHERE "
    "t.album_id = a.id) AND (a.enrichment_failure_count > 0 OR a.enrichment_terminal_reason IS NOT NULL) ORDER BY "
    "a.enrichment_failure_count DESC, a.id LIMIT 3";

// Steps to the one row a keyed read expects; "Query returned no rows" when there is none.
Result<sqlite::Statement> single_row(sqlite::Database& db, std::string_view sql, std::int64_t id) {
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(id); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return std::move(*statement);
}

}  // namespace

Result<AlbumNames> read_album_names(sqlite::Database& db, std::int64_t album_id) {
  auto row = single_row(
      db, "SELECT a.title, ar.name FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id = ?1",
      album_id);
  if (!row) return std::move(row).error();
  AlbumNames names;
  if (auto read = row->read_all(names.title, names.album_artist_name); !read) {
    return std::move(read).error();
  }
  return names;
}

Result<ArtistIdentity> read_artist_identity(sqlite::Database& db, std::int64_t artist_id) {
  auto row = single_row(db, "SELECT name, musicbrainz_id FROM artists WHERE id = ?1", artist_id);
  if (!row) return std::move(row).error();
  ArtistIdentity identity;
  if (auto read = row->read_all(identity.name, identity.musicbrainz_id); !read) {
    return std::move(read).error();
  }
  return identity;
}

Result<std::string> read_artist_name(sqlite::Database& db, std::int64_t artist_id) {
  return db.query_one<std::string>("SELECT name FROM artists WHERE id = ?1", artist_id);
}

Result<std::optional<std::string>> read_album_musicbrainz_release_id(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<std::optional<std::string>>("SELECT musicbrainz_release_id FROM albums WHERE id = ?1", album_id);
}

Result<bool> album_has_musicbrainz_release_id(sqlite::Database& db, std::int64_t album_id) {
  auto found = db.query_optional<bool>(
      "SELECT musicbrainz_release_id IS NOT NULL AND musicbrainz_release_id != '' FROM albums WHERE id = ?1", album_id);
  if (!found) return std::move(found).error();
  return found->value_or(false);
}

Result<bool> artist_has_musicbrainz_id(sqlite::Database& db, std::int64_t artist_id) {
  auto found = db.query_optional<bool>(
      "SELECT musicbrainz_id IS NOT NULL AND musicbrainz_id != '' FROM artists WHERE id = ?1", artist_id);
  if (!found) return std::move(found).error();
  return found->value_or(false);
}

Result<bool> album_artwork_is_local(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<bool>(kAlbumArtworkIsLocal, album_id);
}

Result<std::optional<std::string>> first_present_track_path(sqlite::Database& db, std::int64_t album_id) {
  return db.query_optional<std::string>(kFirstPresentTrackPath, album_id);
}

Result<bool> is_portrait_of_album_artist(sqlite::Database& db, std::int64_t album_id, std::string_view image_url) {
  return db.query_one<bool>(kPortraitOfAlbumArtist, album_id, image_url);
}

Result<std::int64_t> read_enrichment_failure_count(sqlite::Database& db, EnrichedTable table, std::int64_t row_id) {
  return db.query_one<std::int64_t>(table == EnrichedTable::albums
                                        ? "SELECT enrichment_failure_count FROM albums WHERE id = ?1"
                                        : "SELECT enrichment_failure_count FROM artists WHERE id = ?1",
                                    row_id);
}

Result<std::int64_t> count_terminal_album_failures(sqlite::Database& db) {
  return db.query_one<std::int64_t>(kTerminalAlbumFailures);
}

Result<std::vector<FailingAlbumSample>> sample_failing_albums(sqlite::Database& db) {
  auto statement = db.prepare(kFailingAlbumSamples);
  if (!statement) return std::move(statement).error();
  std::vector<FailingAlbumSample> samples;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    FailingAlbumSample sample;
    if (!statement->read_all_checked(sample.album_id, sample.title, sample.artist,
                                     sample.failure_count, sample.terminal_reason)) {
      continue;
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace corvane::local::enrichment_rows
