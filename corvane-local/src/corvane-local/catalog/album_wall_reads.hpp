#pragma once
// What the album wall reads of the albums: their canonical order with a stamp of the state it
// was read in, the page rows and the members of each album's version group.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/db/staged_rows.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::album_wall_reads {

// An album with tracks that is the first (lowest id) of its identity group. Each test is an
// index probe, so the order never groups the whole track table.
inline constexpr std::string_view kCanonicalAlbumCondition =
    "COALESCE(a.track_count, 0) > 0 AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n"
    "AND (a.identity_key IS NULL OR TRIM(a.identity_key) = '' OR NOT EXISTS (\n"
    "SELECT 1 FROM albums b WHERE b.identity_key = a.identity_key AND b.id < a.id AND COALESCE(b.track_count, 0) > 0\n"
    "AND EXISTS (SELECT 1 FROM tracks tb WHERE tb.album_id = b.id)))";

struct ChangeStamp {
  std::int64_t change_sequence = 0;
  std::int64_t max_album_id = 0;
};
// The change log's sequence and the highest album id; none when the catalogue cannot vouch for
// its own changes (no change log, one of its nine triggers missing) or the read fails.
std::optional<ChangeStamp> read_change_stamp(sqlite::Database& db);

// The canonical albums' ids by artist sort name, album sort title and id.
Result<std::vector<std::int64_t>> read_canonical_album_ids(sqlite::Database& db);

struct AlbumWallRow {
  std::int64_t id = 0;
  std::string title, artist_name;
  std::optional<std::int64_t> year;  // stored, else the leading four digits of the release date
  std::string genre;
  std::int64_t track_count = 0;
  std::string cover_art_url, embedded_cover_hash, folder_cover_hash, external_cover_hash;
  std::string artwork_source, winning_source;
  std::string created_at, updated_at, enrichment_attempted_at, cover_art_thumb_hash;
  std::string identity_key;
};
// The rows of the albums with these ids, in no set order (one statement for all ids).
sql::StagedRows<AlbumWallRow> read_album_wall_rows(sqlite::Database& db, const std::vector<std::int64_t>& ids);

struct AlbumVersionMember {
  std::int64_t row_id = 0;
  std::string identity_key;
  std::int64_t canonical_id = 0;
  std::optional<std::int64_t> year;
  std::int64_t track_count = 0;
  std::string musicbrainz_release_id;
  std::string cover_art_thumb_hash;
};
// The albums with tracks under these identity keys, each with its group's canonical id, by key
// and id.
sql::StagedRows<AlbumVersionMember> read_album_version_members(sqlite::Database& db,
                                                                const std::vector<std::string>& identity_keys);

}  // namespace corvane::local::album_wall_reads
