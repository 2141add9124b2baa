#include "corvane-local/catalog/enrichment_rows.hpp"

namespace corvane::local::enrichment_rows {
namespace {

constexpr std::string_view kArtistMusicBrainzMatch =
    "UPDATE artists SET musicbrainz_id = ?1, sort_name = CASE WHEN user_edited = 1 THEN sort_name ELSE ?2 END, "
    "country = ?3, begin_area = ?4, enrichment_attempted_at = ?5, updated_at = ?5 WHERE id = ?6";
constexpr std::string_view kAlbumMusicBrainzMatch =
    "UPDATE albums SET musicbrainz_release_id = ?1, label = COALESCE(?2, label), country = COALESCE(?3, country), "
    "release_date = COALESCE(?4, release_date), year = CASE WHEN COALESCE(user_edited, 0) = 1 THEN year WHEN year IS "
    "NOT NULL THEN year ELSE ?6 END, enrichment_attempted_at = ?5, updated_at = ?5 WHERE id = ?7";
constexpr std::string_view kAlbumCatalogMatch =
    "UPDATE albums SET label = COALESCE(?1, label), genre = CASE WHEN COALESCE(user_edited, 0) = 1 THEN genre WHEN "
    "genre IS NOT NULL AND TRIM(genre) != '' THEN genre ELSE ?2 END, release_date = COALESCE(?3, release_date), year = "
    "CASE WHEN COALESCE(user_edited, 0) = 1 THEN year WHEN year IS NOT NULL THEN year ELSE ?5 END, "
    "enrichment_attempted_at = ?4, updated_at = ?4 WHERE id = ?6";
constexpr std::string_view kAlbumCoverArtUrl =
    "UPDATE albums SET cover_art_url = CASE WHEN EXISTS ( SELECT 1 FROM artwork aw WHERE aw.id = albums.artwork_id AND "
    "aw.source IN ('embedded', 'folder') ) THEN cover_art_url WHEN cover_art_url IS NOT NULL AND TRIM(cover_art_url) "
    "!= '' THEN cover_art_url ELSE ?1 END, enrichment_attempted_at = ?2, updated_at = ?2 WHERE id = ?3 AND "
    "musicbrainz_release_id IS NOT NULL AND TRIM(musicbrainz_release_id) != ''";
constexpr std::string_view kArtistBiography =
    "UPDATE artists SET biography = CASE WHEN COALESCE(user_edited, 0) = 1 THEN biography WHEN biography IS NOT NULL "
    "AND TRIM(biography) != '' THEN biography ELSE ?1 END, enrichment_attempted_at = ?2, updated_at = ?2 WHERE id = ?3";

template <typename... Args>
Status run(sqlite::Database& db, std::string_view sql, const Args&... args) {
  auto ran = db.execute(sql, args...);
  if (!ran) return std::move(ran).error();
  return {};
}

}  // namespace

Status mark_enrichment_terminal(sqlite::Database& db, EnrichedTable table, std::int64_t row_id,
                                std::string_view reason, std::string_view now) {
  return run(db,
             table == EnrichedTable::albums
                 ? "UPDATE albums SET enrichment_terminal_reason = ?1, enrichment_attempted_at = ?2, updated_at = ?2 "
                   "WHERE id = ?3"
                 : "UPDATE artists SET enrichment_terminal_reason = ?1, enrichment_attempted_at = ?2, updated_at = ?2 "
                   "WHERE id = ?3",
             reason, now, row_id);
}

Status increment_enrichment_failure_count(sqlite::Database& db, EnrichedTable table, std::int64_t row_id,
                                          std::string_view now) {
  return run(db,
             table == EnrichedTable::albums
                 ? "UPDATE albums SET enrichment_failure_count = enrichment_failure_count + 1, updated_at = ?1 "
                   "WHERE id = ?2"
                 : "UPDATE artists SET enrichment_failure_count = enrichment_failure_count + 1, updated_at = ?1 "
                   "WHERE id = ?2",
             now, row_id);
}

Status apply_artist_musicbrainz_match(sqlite::Database& db, std::int64_t artist_id, const ArtistMusicBrainzMatch& match,
                                      std::string_view now) {
  return run(db, kArtistMusicBrainzMatch, match.musicbrainz_id, match.sort_name, match.country, match.begin_area, now,
             artist_id);
}

Status apply_album_musicbrainz_match(sqlite::Database& db, std::int64_t album_id, std::string_view release_id,
                                     const AlbumReleaseDetails& details, std::string_view now) {
  return run(db, kAlbumMusicBrainzMatch, release_id, details.label, details.country, details.release_date, now,
             details.year, album_id);
}

Status apply_album_catalog_match(sqlite::Database& db, std::int64_t album_id, const AlbumReleaseDetails& details,
                                 std::string_view now) {
  return run(db, kAlbumCatalogMatch, details.label, details.genre, details.release_date, now, details.year, album_id);
}

Status record_album_cover_art_url(sqlite::Database& db, std::int64_t album_id, std::string_view url,
                                  std::string_view now) {
  return run(db, kAlbumCoverArtUrl, url, now, album_id);
}

Status fill_artist_biography(sqlite::Database& db, std::int64_t artist_id, std::string_view biography,
                             std::string_view now) {
  return run(db, kArtistBiography, biography, now, artist_id);
}

}  // namespace corvane::local::enrichment_rows
