#pragma once
// Writing the walk's prepared files into the catalogue: one write transaction per batch, one
// savepoint per file, the follow-up tag-reading and artwork jobs, and the commit shared with
// the reconcile.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/file_prep.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/walk_counters.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

inline constexpr std::chrono::seconds kBatchWriteWait{15};

// Writes batches from the front of `pending` until it is empty, a batch was split, or a cancel
// was requested. A cancelled or failed batch leaves the queue, the seen keys and the counters
// as they were before it.
// Cover probes the walk left to the batch run on `art_workers` when given.
Status commit_walk_file_batch(const LocalLibrary& library, std::int64_t folder_id,
                              std::int64_t scan_run_id, PendingBatch& pending, SeenKeys& seen_keys,
                              WalkCounters& counters, std::string_view label,
                              walk_batch::WalkBatchRuntime& runtime,
                              WalkArtWorkers* art_workers = nullptr);

// An empty transaction under the same write discipline, for a walk that queued nothing.
Status commit_walk_empty_batch(const LocalLibrary& library, std::string_view label,
                               walk_batch::WalkBatchRuntime& runtime);

// Commits with the scan's busy wait; a failed commit is rolled back.
Status commit_scan_batch(sqlite::Transaction transaction, std::string_view label);

// Applies one prepared file inside the caller's transaction.
Result<walk_batch::ScanFileOutcome> scan_file_with_prep_inner(sqlite::Database& db,
                                                              const LocalLibrary& library,
                                                              std::int64_t folder_id,
                                                              const FilePrep& prep);

// Stores the file's walk-time cover, if it has one; a failure only costs the cover.
void persist_prep_walk_art_on_connection(sqlite::Database& db, std::int64_t file_id,
                                         const FilePrep& prep);

}  // namespace corvane::local::scanner
