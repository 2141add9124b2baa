#include "corvane-local/edits/artist_edits.hpp"

#include <string_view>
#include <vector>

namespace corvane::local::artist_edits {

Result<std::int64_t> update_artist_fields(sqlite::Database& db, std::int64_t artist_id, const ArtistFieldEdits& edits) {
  std::string sets;
  std::vector<std::string_view> values;
  auto add = [&](const std::optional<std::string>& value, std::string_view column) {
    if (!value) return;
    values.push_back(*value);
    sets += std::string(column) + " = ?" + std::to_string(values.size()) + ", ";
  };
  add(edits.name, "name");
  add(edits.sort_name, "sort_name");
  add(edits.image_url, "image_url");
  add(edits.image_source, "image_source");
  add(edits.enrichment_attempted_at, "enrichment_attempted_at");
  if (edits.marks_user_edited) sets += "user_edited = 1, ";
  sets += "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
  auto statement = db.prepare("UPDATE artists SET " + sets + " WHERE id = ?" + std::to_string(values.size() + 1));
  if (!statement) return std::move(statement).error();
  int index = 0;
  for (const std::string_view value : values) {
    if (auto bound = statement->bind(++index, value); !bound) return std::move(bound).error();
  }
  if (auto bound = statement->bind(++index, artist_id); !bound) return std::move(bound).error();
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  return db.changes();
}

}  // namespace corvane::local::artist_edits
