#include "corvane-local/artwork/art_source.hpp"

#include <array>

#include "corvane-local/library.hpp"

namespace corvane::local::artwork::art_source {

Result<ArtSourceSplit> count_art_source_split(const LocalLibrary& engine) {
  // One pass over the albums with a present track; each album has at most one artwork row.
  auto read = engine.read_connection();
  auto statement = (*read).prepare(
      "SELECT COALESCE(SUM(w.source = 'embedded'), 0), COALESCE(SUM(w.source = 'folder'), 0), "
      "COALESCE(SUM((w.id IS NULL OR w.source NOT IN ('embedded', 'folder')) "
      "AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) <> ''), 0), COUNT(*) "
      "FROM albums a LEFT JOIN artwork w ON w.id = a.artwork_id "
      "WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')");
  if (!statement) return std::move(statement).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  std::array<std::uint64_t, 4> counts{};
  for (int i = 0; i < 4; ++i) {
    const std::int64_t count = statement->get_int64(i);
    counts[i] = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  }
  ArtSourceSplit split{counts[0], counts[1], counts[2], 0};
  const std::uint64_t attributed = counts[0] + counts[1] + counts[2];
  split.none = counts[3] > attributed ? counts[3] - attributed : 0;
  return split;
}

}  // namespace corvane::local::artwork::art_source
