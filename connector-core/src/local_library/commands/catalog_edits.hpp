#pragma once
// The row-level steps of the catalogue edits: removing one album's rows, pruning albums and
// artists nothing references, replacing an album's genres, the existence test of a row, the
// files under a source folder and the clearing of a source, with their reply records. All
// of them run on a writable connection the caller opened (the triggers log every row change).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands {

struct RemoveAlbumResult {
  std::string album_id;
  std::int64_t tracks_deleted = 0;
  std::int64_t files_deleted = 0;
  std::int64_t scan_jobs_cleared = 0;
  std::int64_t artwork_pruned = 0;
  std::int64_t catalog_version = 0;
};

struct DeleteAlbumResult {
  std::string album_id;
  std::int64_t tracks_deleted = 0;
  std::int64_t files_deleted = 0;
  std::int64_t artwork_pruned = 0;
  std::int64_t catalog_version = 0;
};

struct UpdateAlbumResult {
  std::int64_t id = 0;
  std::vector<std::string> fields_updated;
  std::int64_t new_catalog_version = 0;
  std::optional<std::string> cover_hash;
};

struct UpdateTrackResult {
  std::int64_t id = 0;
  std::vector<std::string> fields_updated;
  std::int64_t new_catalog_version = 0;
};

struct ClearSourceResult {
  std::string source_id;
  std::int64_t albums_deleted = 0;
  std::int64_t tracks_deleted = 0;
  std::int64_t files_deleted = 0;
  std::int64_t artists_deleted = 0;
  std::int64_t artwork_deleted = 0;
  std::int64_t catalog_version = 0;
};

// Each as compact JSON text with its keys in declaration order.
std::string to_json_text(const RemoveAlbumResult& result);
std::string to_json_text(const DeleteAlbumResult& result);
std::string to_json_text(const UpdateAlbumResult& result);
std::string to_json_text(const UpdateTrackResult& result);
std::string to_json_text(const ClearSourceResult& result);

enum class AlbumRemoval {
  // The user removes the album: its scan jobs, scan skips and track stable ids go too.
  Remove,
  // The album is deleted as a catalogue entry; its tracks keep their stable ids, and a file
  // row that cannot be deleted is left behind rather than failing the delete.
  Delete,
};

// Deletes the album's rows, prunes its artwork and orphaned artists and reads the version.
// Statements run one by one; a failure leaves the earlier ones applied.
Result<RemoveAlbumResult> remove_album_rows(sqlite::Database& db, std::int64_t album_row_id, std::string_view album_id,
                                            AlbumRemoval mode);

Result<std::int64_t> prune_orphan_albums(sqlite::Database& db);
Result<std::int64_t> prune_orphan_artists(sqlite::Database& db);
// Replaces the genres of every track of the album with the names in `genre` (split at
// ",", ";" and "/"); a text without names changes nothing.
Status set_album_genre(sqlite::Database& db, std::int64_t album_row_id, std::string_view genre);
// "album", "track" or "artist"; any other entity is absent.
Result<bool> entity_row_exists(sqlite::Database& db, std::string_view entity, std::int64_t row_id);

// The ids of the file rows inside the folder (sub-folders included, siblings sharing its name's
// beginning excluded), ascending.
Result<std::vector<std::int64_t>> file_ids_under_source_prefix(sqlite::Database& db, std::string_view source_path);
// Removes the catalogue rows of every file under the source's folder; the sources file and the
// audio files stay untouched.
Result<ClearSourceResult> clear_source_rows(sqlite::Database& db, std::string_view source_id,
                                            std::string_view source_path);

}  // namespace corvane::local_library::commands
