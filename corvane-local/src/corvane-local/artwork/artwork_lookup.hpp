#pragma once
// An artwork row found by its id or its content hash.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::artwork {

struct ArtworkFile {
  std::string mime_type;
  std::string file_path;
  std::string hash;
};

// `id_or_hash` is the row id as text or the hash; none when neither matches.
Result<std::optional<ArtworkFile>> find_artwork_by_id_or_hash(sqlite::Database& db, std::string_view id_or_hash);

}  // namespace corvane::local::artwork
