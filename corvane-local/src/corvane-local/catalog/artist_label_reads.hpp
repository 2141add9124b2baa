#pragma once
// The artist list and one artist's detail, and the albums grouped by record label and by
// composer, as the library's list pages read them.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "corvane-local/db/staged_rows.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::artist_label_reads {

struct ArtistListRow {
  std::int64_t id = 0;
  std::string name, image_url, image_source;
  std::string biography;  // read by the detail only
  std::string enrichment_attempted_at;
  std::int64_t album_count = 0, track_count = 0;
};

// Artists with an album that has tracks (or, `with_credits`, credited on a track), by name and
// id. With credits, an artist's tracks are those it is credited on; without, its albums' tracks.
sql::StagedRows<ArtistListRow> read_artist_page(sqlite::Database& db, bool with_credits, std::int64_t limit,
                                                std::int64_t offset);
// Fails with "Query returned no rows" when the artist is missing.
Result<ArtistListRow> read_artist_detail(sqlite::Database& db, bool with_credits, std::int64_t artist_id);

struct AlbumGroupRow {
  std::string name;
  std::int64_t album_count = 0;
  std::int64_t track_count = 0;  // composers only
  std::optional<std::string> album_row_ids;  // comma-separated
};
// Albums grouped by their trimmed record label, by label.
sql::StagedRows<AlbumGroupRow> read_label_groups(sqlite::Database& db, std::int64_t limit, std::int64_t offset);
Result<std::int64_t> count_label_groups(sqlite::Database& db);
// Tracks grouped by the name of their credited composer, by name.
sql::StagedRows<AlbumGroupRow> read_composer_groups(sqlite::Database& db, std::int64_t limit, std::int64_t offset);
Result<std::int64_t> count_composer_groups(sqlite::Database& db);

}  // namespace corvane::local::artist_label_reads
