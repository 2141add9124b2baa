#pragma once
// What enrichment reads from and writes to albums and artists: the identifiers it matched, the
// texts it found, and how often it failed on a row before giving up on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::enrichment_rows {

enum class EnrichedTable { albums, artists };

// --- reads (enrichment_reads.cpp) ---

struct AlbumNames {
  std::optional<std::string> title;
  std::optional<std::string> album_artist_name;
};
// Fails with "Query returned no rows" when the album is missing.
Result<AlbumNames> read_album_names(sqlite::Database& db, std::int64_t album_id);

struct ArtistIdentity {
  std::optional<std::string> name;
  std::optional<std::string> musicbrainz_id;
};
// Fails with "Query returned no rows" when the artist is missing.
Result<ArtistIdentity> read_artist_identity(sqlite::Database& db, std::int64_t artist_id);
Result<std::string> read_artist_name(sqlite::Database& db, std::int64_t artist_id);
// Fails with "Query returned no rows" when the album is missing.
Result<std::optional<std::string>> read_album_musicbrainz_release_id(sqlite::Database& db, std::int64_t album_id);
// False also when the row is missing.
Result<bool> album_has_musicbrainz_release_id(sqlite::Database& db, std::int64_t album_id);
Result<bool> artist_has_musicbrainz_id(sqlite::Database& db, std::int64_t artist_id);

// The album's artwork came from its own files (embedded or in the folder).
Result<bool> album_artwork_is_local(sqlite::Database& db, std::int64_t album_id);
// The file of the album's first present track, in disc and track order.
Result<std::optional<std::string>> first_present_track_path(sqlite::Database& db, std::int64_t album_id);
// `image_url` is the portrait of the album's artist or of an artist on one of its present tracks.
Result<bool> is_portrait_of_album_artist(sqlite::Database& db, std::int64_t album_id, std::string_view image_url);

Result<std::int64_t> read_enrichment_failure_count(sqlite::Database& db, EnrichedTable table, std::int64_t row_id);
// Albums with tracks that enrichment gave up on.
Result<std::int64_t> count_terminal_album_failures(sqlite::Database& db);

struct FailingAlbumSample {
  std::int64_t album_id = 0;
  std::string title;
  std::string artist;
  std::int64_t failure_count = 0;
  std::string terminal_reason;
};
// Up to three albums with tracks that failed most often. Rows that do not read are left out, and
// a failed step ends the list with the rows read so far.
Result<std::vector<FailingAlbumSample>> sample_failing_albums(sqlite::Database& db);

// --- writes (enrichment_writes.cpp) ---

Status mark_enrichment_terminal(sqlite::Database& db, EnrichedTable table, std::int64_t row_id,
                                std::string_view reason, std::string_view now);
Status increment_enrichment_failure_count(sqlite::Database& db, EnrichedTable table, std::int64_t row_id,
                                          std::string_view now);

struct ArtistMusicBrainzMatch {
  std::string musicbrainz_id;
  std::optional<std::string> sort_name;
  std::optional<std::string> country;
  std::optional<std::string> begin_area;
};
// Country and begin area are the match's own (none blanks them: they only ever come from a match);
// a user-edited artist keeps its sort name.
Status apply_artist_musicbrainz_match(sqlite::Database& db, std::int64_t artist_id, const ArtistMusicBrainzMatch& match,
                                      std::string_view now);

struct AlbumReleaseDetails {
  std::optional<std::string> label;
  std::optional<std::string> genre;
  std::optional<std::string> country;
  std::optional<std::string> release_date;
  std::optional<std::int64_t> year;
};
// Sets the release id; label, country and date are filled, never blanked; the year only fills a
// missing one of an album the user has not edited.
Status apply_album_musicbrainz_match(sqlite::Database& db, std::int64_t album_id, std::string_view release_id,
                                     const AlbumReleaseDetails& details, std::string_view now);
// Label and date are filled, never blanked; genre and year fill only missing ones of an album the
// user has not edited.
Status apply_album_catalog_match(sqlite::Database& db, std::int64_t album_id, const AlbumReleaseDetails& details,
                                 std::string_view now);
// Keeps a local cover and an earlier address; only albums with a release id are changed.
Status record_album_cover_art_url(sqlite::Database& db, std::int64_t album_id, std::string_view url,
                                  std::string_view now);
// Keeps a biography the user edited or one already there.
Status fill_artist_biography(sqlite::Database& db, std::int64_t artist_id, std::string_view biography,
                             std::string_view now);

}  // namespace corvane::local::enrichment_rows
