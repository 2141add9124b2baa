#pragma once
// The artwork rows and the album columns that point at them (artwork_id, cover_art_thumb_hash,
// cover_art_url): lookups, the external-cover write, orphan pruning and the art-source counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::album_cover_rows {

// The album's stored thumb key: no row is an empty outer optional, a NULL key an empty inner one.
Result<std::optional<std::optional<std::string>>> read_album_thumb_key(sqlite::Database& db, std::int64_t album_id);

Result<std::optional<std::int64_t>> find_artwork_id_by_hash(sqlite::Database& db, std::string_view hash);
// A cover from outside the library (source 'external'); returns the new row id.
Result<std::int64_t> insert_external_artwork(sqlite::Database& db, std::string_view mime_type, std::string_view file_path,
                                             std::string_view hash, std::string_view created_at);
Status set_album_artwork(sqlite::Database& db, std::int64_t album_id, std::int64_t artwork_id,
                         const std::optional<std::string>& thumb_key, std::string_view updated_at);

Result<std::int64_t> count_albums_with_artwork(sqlite::Database& db, std::int64_t artwork_id);
struct ArtworkFile {
  std::string hash;
  std::string file_path;  // empty when the row names none
};
Result<std::optional<ArtworkFile>> read_artwork_file(sqlite::Database& db, std::int64_t artwork_id);
Status delete_artwork_row(sqlite::Database& db, std::int64_t artwork_id);
// Every artwork row id; a row whose id cannot be read is left out.
Result<std::vector<std::int64_t>> list_artwork_ids(sqlite::Database& db);
Result<std::int64_t> count_artwork_rows_with_id(sqlite::Database& db, std::int64_t artwork_id);

// Albums with at least one present track, by where their cover comes from; a count that
// cannot be read is 0.
struct ArtSourceCounts {
  std::int64_t embedded = 0;
  std::int64_t sidecar = 0;
  std::int64_t mirror = 0;  // only an enrichment URL
  std::int64_t all = 0;
};
ArtSourceCounts count_present_albums_by_art_source(sqlite::Database& db);

// Albums whose only cover is an enrichment URL (no embedded, folder or external artwork).
Result<std::int64_t> count_enrichment_only_covers(sqlite::Database& db);
// Clears their URL and enrichment stamp; returns the rows changed.
Result<std::int64_t> clear_enrichment_only_covers(sqlite::Database& db);

Result<std::optional<std::string>> artwork_hash_for_thumb_key(sqlite::Database& db, std::string_view thumb_key);
Result<std::optional<std::string>> artwork_hash_for_artwork_id_text(sqlite::Database& db, std::string_view id_text);
Result<std::optional<std::string>> artwork_hash_for_album_id_text(sqlite::Database& db, std::string_view id_text);
Result<std::optional<std::string>> artwork_hash_for_album_stable_id(sqlite::Database& db, std::string_view stable_id);

// A 16-character thumb key of an album that shows this artwork.
Result<std::optional<std::string>> thumb_key_for_artwork_hash(sqlite::Database& db, std::string_view artwork_hash);
Result<std::int64_t> count_albums_with_thumb_key(sqlite::Database& db, std::string_view thumb_key);
Status clear_album_thumb_key(sqlite::Database& db, std::string_view thumb_key);

}  // namespace corvane::local::album_cover_rows
