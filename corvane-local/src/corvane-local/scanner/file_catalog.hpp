#pragma once
// Per-file catalogue reads and writes shared by the walk's batch commit and moved-file relinking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_set>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

// The catalogue row of a file found by path.
struct ExistingFile {
  std::int64_t id = 0;
  std::int64_t size_bytes = 0;
  std::string modified_at;
  std::string status;  // 'present', 'missing' or 'error'
};

// A row matched by path key wins over one matched by absolute path only; among equals the
// lowest id.
Result<std::optional<ExistingFile>> find_existing_file(sqlite::Database& db,
                                                       std::string_view path_key,
                                                       std::string_view absolute_path);

// A FLAC file whose present track has no duration: its tags must be read again.
Result<bool> file_needs_metadata_heal(sqlite::Database& db, std::int64_t file_id,
                                      std::string_view extension);
// The file's track has an album that has no artwork yet.
Result<bool> file_needs_artwork_extract(sqlite::Database& db, std::int64_t file_id);
// The file is not (or no longer) part of a present album, and has no staged tags waiting.
Result<bool> file_lacks_catalog_membership(sqlite::Database& db, std::int64_t file_id);

struct RelinkUpdate {
  std::int64_t file_id = 0;
  std::int64_t folder_id = 0;
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::string modified_at;
  std::string timestamp;
};

// Points the file row at its new place and marks it and its tracks present. The caller owns
// the transaction.
Status apply_relink_update(sqlite::Database& db, const RelinkUpdate& update);

// A file with no track, or whose track has no title and no named artist; never one whose tags
// are staged and waiting.
Result<bool> file_is_skeleton_entry(sqlite::Database& db, std::int64_t file_id);

// The keys (path key, else absolute path) of the folder's present files, on the read connection.
Result<std::unordered_set<std::string>> load_present_path_keys_for_folder(
    const LocalLibrary& library, std::int64_t folder_id);

// A pending read_tags job, unless the file already has one waiting (at most one job per file
// and kind waits).
Status enqueue_read_tags(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                         std::string_view file_path);
struct ReadTagsFile {
  std::int64_t file_id = 0;
  std::string_view file_path;
};
// The same for many files of one folder, in one statement, stamped `now`.
Status enqueue_read_tags(sqlite::Database& db, std::int64_t folder_id,
                         const std::vector<ReadTagsFile>& files, std::string_view now);
// Replaces every read_tags job of the file, whatever its status, by one pending job.
Status enqueue_read_tags_force(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                               std::string_view file_path);
// A pending extract_artwork job, unless one is already open for the file's album.
Status enqueue_extract_artwork(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                               std::string_view file_path, std::string_view now);
// A pending extract_artwork job for the file, without looking at its album's jobs.
Status insert_extract_artwork_job(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                                  std::string_view file_path, std::string_view now);

// What the walk does for a file whose row is current, read in one statement: the first test
// that holds, in this order: an unresolved entry of the skipped-file ledger for the path,
// file_is_skeleton_entry, file_needs_artwork_extract (and whether an artwork job is already
// open for the file's album), file_needs_metadata_heal, file_lacks_catalog_membership.
enum class UnchangedFileFollowUp {
  None,
  UnresolvedSkip,
  SkeletonEntry,
  NeedsArtwork,
  NeedsArtworkJobOpen,
  NeedsMetadataHeal,
  LacksCatalogMembership,
};
Result<UnchangedFileFollowUp> unchanged_file_follow_up(sqlite::Database& db, std::int64_t file_id,
                                                      std::string_view absolute_path,
                                                      std::string_view extension);

// The two reads the walk makes for every file, compiled once and held for as long as the
// caller keeps this (one write transaction): answers as find_existing_file and
// unchanged_file_follow_up give them.
class FileReadStatements {
 public:
  explicit FileReadStatements(sqlite::Database& db) : db_(db) {}
  Result<std::optional<ExistingFile>> find_existing(std::string_view path_key, std::string_view absolute_path);
  Result<UnchangedFileFollowUp> follow_up(std::int64_t file_id, std::string_view absolute_path,
                                          std::string_view extension);
  // Both answers; the follow-up is set when the row is found (it is read with the row matched
  // by key, so a current file costs one statement).
  struct ExistingWithFollowUp {
    std::optional<ExistingFile> existing;
    std::optional<UnchangedFileFollowUp> follow_up;
  };
  Result<ExistingWithFollowUp> find_existing_with_follow_up(std::string_view path_key,
                                                            std::string_view absolute_path,
                                                            std::string_view extension);

 private:
  Result<sqlite::Statement*> held(std::optional<sqlite::Statement>& slot, const std::string& sql);
  // The row found by path key (`by_key`) or by absolute path, as find_existing reads it.
  Result<std::optional<ExistingFile>> find_by(bool by_key, std::string_view value);

  sqlite::Database& db_;
  std::optional<sqlite::Statement> by_key_;
  std::optional<sqlite::Statement> by_path_;
  std::optional<sqlite::Statement> follow_up_;
  std::optional<sqlite::Statement> by_key_with_follow_up_;
};

namespace format {
// Rewrites stored "aif"/"aifc" extensions (and their tracks' container and codec) as "aiff";
// returns the number of files rows changed.
Result<std::int64_t> backfill_aiff_extensions(sqlite::Database& db);
}  // namespace format

}  // namespace corvane::local::scanner
