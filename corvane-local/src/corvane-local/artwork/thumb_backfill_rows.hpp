#pragma once
// The album rows the thumbnail backfill walks: albums in art scope (artwork or an enrichment
// URL), those still missing a thumb key, and the writes that give them one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::thumb_backfill_rows {

Result<std::int64_t> count_art_scope_albums(sqlite::Database& db);
Result<std::int64_t> count_missing_thumb_albums(sqlite::Database& db);
Result<std::int64_t> count_terminal_thumb_albums(sqlite::Database& db);
Result<std::int64_t> count_distinct_album_artwork_hashes(sqlite::Database& db);
Result<std::int64_t> count_url_only_missing_thumb_albums(sqlite::Database& db);

struct WalkAlbum {
  std::int64_t id = 0;
  std::string artwork_path;
  std::string artwork_hash;
  std::optional<std::string> stored_key;
  std::string cover_url;
  std::string artwork_source;
};
// Art-scope albums, URL-only ones first, then by id; a row that cannot be read is left out.
Result<std::vector<WalkAlbum>> read_walk_albums(sqlite::Database& db);
Result<std::vector<std::int64_t>> list_missing_thumb_album_ids(sqlite::Database& db);

// Sets the key; updated_at moves only when the key changes.
Status store_album_thumb_key(sqlite::Database& db, std::int64_t album_id, std::string_view key);
// Sets `placeholder_key` only on an album that still has no key.
Status mark_missing_thumb_placeholder(sqlite::Database& db, std::int64_t album_id, std::string_view placeholder_key);

Result<std::optional<std::string>> first_track_path_of_album(sqlite::Database& db, std::int64_t album_id);

}  // namespace corvane::local::thumb_backfill_rows
