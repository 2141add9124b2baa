#include "corvane-local/identity/stable_id_sources.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::stable_ids {
namespace {

template <typename T>
T read_or(const sqlite::Statement& statement, int column, T fallback) {
  auto value = statement.read<T>(column);
  return value ? std::move(*value) : std::move(fallback);
}

std::optional<std::int64_t> read_number(const sqlite::Statement& statement, int column) {
  return read_or<std::optional<std::int64_t>>(statement, column, std::nullopt);
}

Error prefixed(std::string_view prefix, const Error& error) { return Error(std::string(prefix) + error.message); }

template <typename Row, typename ReadRow>
Result<std::vector<Row>> read_rows(sqlite::Database& db, std::string_view sql, const RowReadTexts& texts,
                                   ReadRow read_row) {
  auto statement = db.prepare(sql);
  if (!statement) return prefixed(texts.prepare, statement.error());
  std::vector<Row> rows;
  bool first = true;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return prefixed(first ? texts.first_step : texts.later_step, has_row.error());
    first = false;
    if (!*has_row) return rows;
    rows.push_back(read_row(*statement));
  }
}

constexpr std::string_view kAlbumIdentities =
    "SELECT a.id, COALESCE(ar.name, ''), COALESCE(a.title, ''), a.year, COALESCE(a.identity_key, '') "
    "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id";
constexpr std::string_view kAlbumIdentitiesWithoutStableId =
    "SELECT a.id, COALESCE(ar.name, ''), COALESCE(a.title, ''), a.year, COALESCE(a.identity_key, '') "
    "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE NOT EXISTS ("
    " SELECT 1 FROM stable_ids s WHERE s.entity_type = 'album' AND s.row_id = a.id )";
constexpr std::string_view kArtistNames = "SELECT id, COALESCE(name, '') FROM artists";
constexpr std::string_view kArtistNamesWithoutStableId =
    "SELECT id, COALESCE(name, '') FROM artists WHERE NOT EXISTS ("
    " SELECT 1 FROM stable_ids s WHERE s.entity_type = 'artist' AND s.row_id = artists.id )";
constexpr std::string_view kTrackPlaces =
    "SELECT id, album_id, disc_number, track_number, COALESCE(title, '') FROM tracks";
constexpr std::string_view kTrackPlacesWithoutStableId =
    "SELECT id, album_id, disc_number, track_number, COALESCE(title, '') FROM tracks WHERE NOT EXISTS ("
    " SELECT 1 FROM stable_ids s WHERE s.entity_type = 'track' AND s.row_id = tracks.id )";

}  // namespace

Result<std::vector<AlbumIdentityRow>> read_album_identities(sqlite::Database& db, RowCoverage coverage,
                                                            const RowReadTexts& texts) {
  const auto sql = coverage == RowCoverage::all_rows ? kAlbumIdentities : kAlbumIdentitiesWithoutStableId;
  return read_rows<AlbumIdentityRow>(db, sql, texts, [](const sqlite::Statement& row) {
    return AlbumIdentityRow{read_or<std::int64_t>(row, 0, 0), read_or<std::string>(row, 1, ""),
                            read_or<std::string>(row, 2, ""), read_number(row, 3), read_or<std::string>(row, 4, "")};
  });
}

Result<std::vector<ArtistNameRow>> read_artist_names(sqlite::Database& db, RowCoverage coverage,
                                                     const RowReadTexts& texts) {
  const auto sql = coverage == RowCoverage::all_rows ? kArtistNames : kArtistNamesWithoutStableId;
  return read_rows<ArtistNameRow>(db, sql, texts, [](const sqlite::Statement& row) {
    return ArtistNameRow{read_or<std::int64_t>(row, 0, 0), read_or<std::string>(row, 1, "")};
  });
}

Result<std::vector<TrackPlaceRow>> read_track_places(sqlite::Database& db, RowCoverage coverage,
                                                     const RowReadTexts& texts) {
  const auto sql = coverage == RowCoverage::all_rows ? kTrackPlaces : kTrackPlacesWithoutStableId;
  return read_rows<TrackPlaceRow>(db, sql, texts, [](const sqlite::Statement& row) {
    return TrackPlaceRow{read_or<std::int64_t>(row, 0, 0), read_number(row, 1), read_number(row, 2),
                         read_number(row, 3), read_or<std::string>(row, 4, "")};
  });
}

}  // namespace corvane::local::stable_ids
