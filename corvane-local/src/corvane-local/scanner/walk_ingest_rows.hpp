#pragma once
// The rows of a batch of walked files written once, inside the caller's transaction: each
// file's row and walk-time cover, its read-tags job, its scan-skip bookkeeping, and, for a file
// whose tags were read beside the walk, its track, album, artists and everything that hangs on
// them, as materialising its staged tags would write them. A file whose tags could not be read
// gets its row and a pending read-tags job, as a walk without its tags writes it.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/file_prep.hpp"
#include "corvane-local/scanner/tags/persist_track.hpp"

namespace corvane::local::scanner {

struct ScanSession;

struct WalkedFile {
  FilePrep prep;
  // The tags read beside the walk, ready to write (tags::ready_file_for_write); none when the
  // read failed and the file waits for the drain.
  std::optional<tags::FileTags> tags;
  // Or, for a file to stage, its tags as read in their staged form, in place of `tags`.
  std::string staged_json;
  // The read file's path as tag reading prepared it, which its scan skips are kept under.
  std::string prepared_path;
  // An unreadable or incomplete DSD file: its tags are the file name's, its skip stays open.
  bool parked = false;

  bool read() const { return tags.has_value() || !staged_json.empty(); }
};

// `fold` (a first fill that folds compilations, its batch begun by the caller) and `last` (the
// fill's last batch, which files the compilations it folded) as for a materialisation batch.
// Returns the files' new row ids in their order.
Result<std::vector<std::int64_t>> write_walked_files(sqlite::Database& db, ScanSession& session,
                                                     std::int64_t folder_id, std::vector<WalkedFile>& files,
                                                     tags::CompilationFold* fold, bool last);
// The same rows, jobs and skips with each read file's `staged_json` staged instead of
// materialised: the sweep after the walk makes their tracks and albums, as it does from what the
// drain stages.
Result<std::vector<std::int64_t>> stage_walked_files(sqlite::Database& db, std::int64_t folder_id,
                                                     const std::vector<WalkedFile>& files);

}  // namespace corvane::local::scanner
