#pragma once
// Albums the user edited keep the new files of their directory: the ingest asks here first.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/scanner/identity_fragments.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::album_edits {

// The path key of the file's parent directory; none for a path without one.
std::optional<std::string> album_directory_key(std::string_view file_path);
// Directory keys of the album's present tracks.
Result<std::set<std::string>> album_directory_keys_for_album(sqlite::Database& db,
                                                             std::int64_t album_id);
// The user-edited album owning files of this file's directory under the same title.
Result<std::optional<std::int64_t>> find_user_edited_album_for_ingest(sqlite::Database& db,
                                                                      std::int64_t file_id,
                                                                      std::string_view album_title);

using scanner::identity_fragments::AlbumEditFields;

struct AtomicAlbumEditReport {
  std::int64_t keeper_album_id = 0;
  std::vector<std::int64_t> merged;
  std::uint32_t tracks_repointed = 0;
  std::string identity_key;
};

// The user's edit of an album, applied in one transaction to every fragment of it (albums in a
// shared directory whose titles normalise alike): one keeper takes the fields and the tracks,
// the emptied fragments go, and the keeper's identity key is computed again. An error leaves
// the catalogue as it was; a missing album fails.
Result<AtomicAlbumEditReport> apply_atomic_album_edit(sqlite::Database& db, std::int64_t album_id,
                                                      const AlbumEditFields& edit, std::string_view now);

}  // namespace corvane::local::album_edits
