#pragma once
// Moving a catalogued file's row onto the path it was moved to, so that its id, tracks and
// everything keyed by it survive a rename or a move inside a library folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::content_relink {

enum class RelinkReason { UniqueSizeMtime, UniqueSizeName, HashMatch };
std::string_view reason_name(RelinkReason reason);

// A newly found file, as the walk prepared it.
struct NewFileRecord {
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::string modified_at;
  std::string scan_time;
};

struct RelinkCandidate {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::string absolute_path;
  std::string status;
};

// Missing, or its old path can no longer be examined.
bool candidate_looks_relocated(const RelinkCandidate& candidate);

// Inside the caller's transaction: the one relocated row of the folder with the same size and
// exactly the same modification time is moved onto the new file. Returns the old id.
Result<std::optional<std::int64_t>> relink_unique_size_mtime(sqlite::Database& db, ScanSession& session,
                                                             std::int64_t folder_id,
                                                             const NewFileRecord& file);
// Inside the caller's transaction: the one relocated row of the folder with the same size and
// the same file name (ASCII case ignored). Several such rows are never guessed between: the new
// path gets a "moved_ambiguous" skip.
Result<std::optional<std::pair<std::int64_t, RelinkReason>>> relink_by_content_identity(
    sqlite::Database& db, ScanSession& session, std::int64_t folder_id, const NewFileRecord& file);

// Merges the folder's missing rows onto present rows that are the same file under a new path;
// returns the number merged. Takes the connections itself. Content digests made for the
// decision share one budget per scan session (400 files, 256 MiB, 8 s per file).
Result<std::uint64_t> relink_orphaned_identities(const LocalLibrary& library,
                                                 std::int64_t folder_id);

// The backfill of every enabled folder, counts added; the first error ends it.
Result<std::uint64_t> relink_orphaned_identities_all_folders(const LocalLibrary& library);

std::uint64_t relinked_this_scan(const ScanSession& session);

}  // namespace corvane::local::scanner::content_relink
