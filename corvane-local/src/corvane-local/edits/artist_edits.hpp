#pragma once
// Edits of an artist's own fields.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::artist_edits {

// Only the fields that are set change; at least one must be set.
struct ArtistFieldEdits {
  std::optional<std::string> name, sort_name, image_url, image_source, enrichment_attempted_at;
  bool marks_user_edited = false;  // the artist keeps these against later enrichment
};

// One attempt at the update (updated_at set to now); the number of rows it changed.
Result<std::int64_t> update_artist_fields(sqlite::Database& db, std::int64_t artist_id, const ArtistFieldEdits& edits);

}  // namespace corvane::local::artist_edits
