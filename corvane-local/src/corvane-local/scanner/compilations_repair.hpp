#pragma once
// Catalogue passes that refile albums by the compilation rules: families of albums of one
// compilation split over several album artists are folded into one album under "Various
// Artists", and albums filed under "Various Artists" that are one artist's work go back to
// that artist. Both run on the write connection and open no transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::compilations {

// One album that has a present track, as the split-compilation merge reads it.
struct AlbumRow {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  std::string album_artist_name;
  std::optional<std::int64_t> year;
  std::int64_t track_count = 0;
  std::optional<std::int64_t> artwork_id;
};

class UnionFind {
 public:
  std::int64_t find(std::int64_t id);
  // The second id's root is hung under the first id's root.
  void join(std::int64_t first, std::int64_t second);

 private:
  std::unordered_map<std::int64_t, std::int64_t> parent_;
};

// Answers the number of families merged.
Result<std::uint32_t> merge_split_compilations(sqlite::Database& db);
// What the merge does to a family's surviving album, for families a first fill folded into one
// album as it wrote them (the merge finds nothing left to join there): each album still present
// is filed under Various Artists, credited to them alone, recounted and queued for enrichment.
Status file_folded_compilations(sqlite::Database& db, const std::vector<std::int64_t>& albums);

// `scope`: none means every album; an empty list means nothing to do. Answers the number of
// albums refiled.
Result<std::uint32_t> repair_va_misfiled_albums_scoped(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scope);
Status merge_misfiled_album_into_existing(sqlite::Database& db, std::int64_t album_id,
                                          std::int64_t keeper_id, std::string_view now);

}  // namespace corvane::local::scanner::compilations
