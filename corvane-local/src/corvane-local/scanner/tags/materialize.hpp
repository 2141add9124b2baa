#pragma once
// One batch of a folder's staged rows becomes albums, artists and tracks: up to 300 rows are
// prepared without the write lock (decode, path fallbacks, folder album consensus), then written
// in one short transaction that also deletes the batch's staged rows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/folder_consensus.hpp"
#include "corvane-local/scanner/tags/persist_track.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::tags {

inline constexpr std::int64_t kMaterializeBatchRows = 300;
// A first fill of an empty catalogue writes bigger batches: each commit writes out every index
// page its albums touched, and a library whose albums are spread over its folders gives every
// album of a batch a page of its own in each title-keyed index, so at 300 rows a batch rewrote
// about as many pages per index as it had albums. Such a batch holds the write lock a few times
// longer (a few hundred milliseconds), while the catalogue is still being filled.
inline constexpr std::int64_t kFirstFillBatchRows = 2000;
inline constexpr auto kMaterializePrepareBudget = std::chrono::seconds(2);
inline constexpr auto kMaterializeWriteWait = std::chrono::seconds(15);
inline constexpr std::string_view kMaterializeWriteLabel = "materialize_staged_batch";
// Reason code of the scan skip left for a staged row whose JSON cannot be read back.
inline constexpr std::string_view kStagedDecodeSkipReason = "tag_parse";


struct MaterializeBatchResult {
  std::uint32_t rows = 0;
  // Staged rows of the folder (under the same cut-off) remain. With rows == 0 it means the
  // write connection was not had and the caller should wait before retrying.
  bool has_more = false;
  // A batch of a first fill begun early found rows in the catalogue that the fill did not write
  // (see `PreparedMaterializeBatch::fill_holds`): it was written without the fill's fold.
  bool fill_lost = false;
  bool operator==(const MaterializeBatchResult&) const = default;
};

// A batch's rows made ready without the write lock: the files to write and the rows to
// quarantine, in file id order.
struct StagedQuarantine {
  std::int64_t file_id = 0;
  std::string absolute_path;
  std::string error_text;
};
struct PreparedMaterializeBatch {
  std::vector<FileTags> files;
  // The staged text each of `files` was prepared from: its staged row is deleted only while it
  // still holds that text, so tags staged again meanwhile stay for a later batch.
  std::vector<std::string> staged_texts;
  std::vector<StagedQuarantine> quarantined;
  // The highest file id the batch took; none when the folder had no staged rows.
  std::optional<std::int64_t> last_file_id;
  // Set by a first fill that folds compilations (see `CompilationFold`); what the batch folds
  // and the ids it takes are kept only when it commits.
  CompilationFold* fold = nullptr;
  // Set with `fold` by a first fill begun early (see `FirstFillCarry`): the tracks and albums the
  // catalogue holds while it holds only the fill's own rows. Otherwise the batch goes without
  // the fold.
  std::optional<std::pair<std::int64_t, std::int64_t>> fill_holds;
};

// A first fill of an empty catalogue that a scan's early batches began while its tag reads still
// ran, so that the album wall fills as the reads go (`materialize_while_scanning`).
// Its batches take the folder's files in file id order, as the sweep after the reads does, so
// every row and id is what a fill after the reads would have written; the sweep then goes on as
// the first fill (the browse indexes left out, the large batches and the fold), from what is
// noted here. It holds while the catalogue holds exactly the tracks and albums it wrote.
struct FirstFillCarry {
  std::int64_t folder_id = 0;
  std::int64_t tracks = 0;  // written by its batches, one a file
  // Whether the files written so far allow the fold (see `compilation_fold_for_first_fill`), and
  // their album folders' tokens, by hash.
  bool may_fold = true;
  std::unordered_set<std::size_t> album_folders;
  // Noting only (`folding` off): the albums written, and the families the sweep folds by.
  CompilationFold fold = CompilationFold::noting_only();

  std::int64_t albums() const;
};

// Staged rows of the folder, with a cut-off only those whose `created_at` sorts before it.
Result<std::int64_t> count_staged_rows_for_materialize(sqlite::Database& db, std::int64_t folder_id,
                                                       const std::optional<std::string>& cutoff);

// Which staged rows a batch takes: all of them, or beside a walk only those of directories the
// walk of this process has passed (every file the catalogue lists there among them) and none of
// whose files still waits for its tags to be read. Files staged by a run that was killed, or by a
// drain reading beside the walk, may lie in directories the walk has not reached or whose other
// files are still to be read: their album consensus would see only the files it happened to be
// handed, and keep what it settled for the rest of the directory.
// Or, for a first fill begun early (`FirstFillCarry`), only the leading rows in file id order:
// those before the folder's first file still to be read, and none of that file's directory nor,
// while the walk goes on beside the reads, of the directory its last walked file is in.
enum class StagedRows { All, OfDirectoriesWalkedAndRead, LeadingRowsRead };

// A batch's decoded tags by the stored path of their file.
struct DecodedFile {
  const TrackTags* tags = nullptr;
  std::string absolute_path;
};
// The folder album consensus's view of the batch's directories: a snapshot and a walk entry for
// every file without one, and, for a directory some of whose walked files have none, snapshots
// from the tracks the catalogue holds there.
Status note_snapshots_of_directories(const LocalLibrary& library, const std::vector<DecodedFile>& files);
// One decoded file made ready to write once its directory's snapshots are known: the path
// fallbacks, the folder album consensus (which waits for the siblings `still_coming` accepts)
// and the names its rows are found by.
void ready_file_for_write(FolderGate& gate, FileTags& file, std::string absolute_path,
                          const SnapshotStillComing& still_coming);

// A staged row whose JSON does not decode is quarantined instead of blocking its folder: it
// is removed, its file gets an open "tag_error" scan skip and a fresh read-tags job.
Result<MaterializeBatchResult> materialize_staged_batch_outside_write_lock(
    const LocalLibrary& library, std::int64_t folder_id, const std::optional<std::string>& cutoff = std::nullopt,
    StagedRows taken = StagedRows::All);

// Its two halves. Preparing reads only staged rows past `after_file_id` when given, so the next
// batch can be prepared while the one before it is written; a batch takes up to `rows` rows.
Result<PreparedMaterializeBatch> prepare_materialize_batch(const LocalLibrary& library, std::int64_t folder_id,
                                                           const std::optional<std::string>& cutoff,
                                                           std::optional<std::int64_t> after_file_id = std::nullopt,
                                                           std::int64_t rows = kMaterializeBatchRows,
                                                           StagedRows taken = StagedRows::All);
// The batch's files are let go once their rows are written; its staged texts stay to the end.
Result<MaterializeBatchResult> write_materialize_batch(const LocalLibrary& library, std::int64_t folder_id,
                                                       const std::optional<std::string>& cutoff,
                                                       PreparedMaterializeBatch& batch);

}  // namespace corvane::local::scanner::tags
