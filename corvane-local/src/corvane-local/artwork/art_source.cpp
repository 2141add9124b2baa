#include "corvane-local/artwork/art_source.hpp"

#include <array>
#include <string_view>

#include "corvane-local/library.hpp"

namespace corvane::local::artwork::art_source {
namespace {

constexpr std::string_view kWithPresentTrack =
    "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')";

std::string count_sql(std::string_view join, std::string_view condition) {
  std::string text = "SELECT COUNT(*) FROM albums a ";
  text += join;
  text += " WHERE ";
  text += kWithPresentTrack;
  if (!condition.empty()) {
    text += " AND ";
    text += condition;
  }
  return text;
}

}  // namespace

Result<ArtSourceSplit> count_art_source_split(const LocalLibrary& engine) {
  const std::array<std::string, 4> queries = {
      count_sql("JOIN artwork w ON w.id = a.artwork_id", "w.source = 'embedded'"),
      count_sql("JOIN artwork w ON w.id = a.artwork_id", "w.source = 'folder'"),
      count_sql("LEFT JOIN artwork w ON w.id = a.artwork_id",
                "(w.id IS NULL OR w.source NOT IN ('embedded', 'folder')) "
                "AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) <> ''"),
      count_sql("", ""),
  };
  std::array<std::uint64_t, 4> counts{};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto read = engine.read_connection();
    auto count = (*read).query_one<std::int64_t>(queries[i]);
    if (!count) return std::move(count).error();
    counts[i] = *count < 0 ? 0 : static_cast<std::uint64_t>(*count);
  }
  ArtSourceSplit split{counts[0], counts[1], counts[2], 0};
  const std::uint64_t attributed = counts[0] + counts[1] + counts[2];
  split.none = counts[3] > attributed ? counts[3] - attributed : 0;
  return split;
}

}  // namespace corvane::local::artwork::art_source
