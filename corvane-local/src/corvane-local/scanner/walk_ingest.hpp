#pragma once
// A first walk of a folder writes each audio file it finds once, with its tags: the walk lists
// the folder and probes its covers, the tags are read beside it (WalkTagReads), and each batch
// of whole directories becomes its files', tracks', albums' and artists' rows in one transaction
// (walk_ingest_rows), instead of a file row and a job from the walk, staged tags from the drain
// and the rows of the sweep. While a first fill of an empty catalogue may still fold
// compilations as it writes (tags::FoldSurvey), the files read are held and written after the
// walk, with the fold, as the sweep after the reads would have; once a file forbids the fold or
// a cover is found, what is held is written and every later batch as soon as it is read (its
// reads waited for and its files readied on the batch writer's preparing thread, while the batch
// before it is written). A fill that would hold more files than the configured
// `first_walk_held_files` stages what it read instead, the held files and every later batch, as
// the drain stages its reads: the sweep after the walk then fills and folds with every file
// known, in memory of its own. A file whose tags cannot be read is written as a walk writes it
// without its tags, with a pending read-tags job for the drain; a batch that cannot be written
// so goes the way of a walk without its tags altogether.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/walk_counters.hpp"
#include "corvane-local/scanner/walk_prep.hpp"
#include "corvane-local/scanner/walk_ingest_rows.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

class WalkTagReads;

namespace tags {
class BrowseIndexesLeftOut;
class FoldSurvey;
struct CompilationFold;
}  // namespace tags

class WalkIngest {
 public:
  // The way a walk of the folder writes its files when the folder had no file rows when the walk
  // began and the engine's tag work reads walked files; none otherwise.
  static std::unique_ptr<WalkIngest> for_walk(const LocalLibrary& library, std::int64_t folder_id,
                                              std::int64_t scan_run_id, const std::string& root, bool folder_had_rows);
  WalkIngest(const LocalLibrary& library, std::int64_t folder_id, std::int64_t scan_run_id, unsigned readers);
  ~WalkIngest();
  WalkIngest(const WalkIngest&) = delete;
  WalkIngest& operator=(const WalkIngest&) = delete;

  // The walk's thread: the prepared file's tag read starts.
  void start_reading(FilePrep& prep);
  // The batch writer's preparing stage (see WalkBatchWriter): waits for the batch's reads and
  // takes its files for the commit that follows. Once the fill writes each batch as it is read,
  // the files are readied for their write here too, while the batch before them is written.
  void prepare(PendingBatch& batch);
  // The batch writer's commit: writes or holds the files the preparing stage took first (a batch
  // it is given is prepared here first). A cancel drops them.
  Status commit(PendingBatch& batch, SeenKeys& seen_keys, WalkCounters& counters,
                walk_batch::WalkBatchRuntime& runtime, std::string_view label);
  // Once the walk's last batch is committed: writes what is held, then builds the browse
  // indexes the fill went without.
  Status finish(SeenKeys& seen_keys, WalkCounters& counters, walk_batch::WalkBatchRuntime& runtime);
  // The files written or staged with their tags so far: none of them waits for a read.
  std::int64_t files_written_with_tags() const { return written_with_tags_; }

 private:
  Status write(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
               walk_batch::WalkBatchRuntime& runtime, std::string_view label, bool last,
               tags::CompilationFold* fold = nullptr, bool readied = false);
  Status write_held(SeenKeys& seen_keys, WalkCounters& counters, walk_batch::WalkBatchRuntime& runtime,
                    std::string_view label, bool folding);
  // What is held, taken out in batches of the fill's size: `each(batch, last)`.
  template <typename Each>
  Status take_held(const Each& each);
  Status stage(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
               walk_batch::WalkBatchRuntime& runtime, std::string_view label);
  // One batch's rows (`rows`, in the transaction) committed, and the walk's bookkeeping of them.
  // `tracks_written`: the rows of files read with their tags are tracks already (not staged).
  template <typename Rows>
  Status commit_rows(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                     walk_batch::WalkBatchRuntime& runtime, std::string_view label, tags::CompilationFold* fold,
                     bool tracks_written, const Rows& rows);
  // The files go the way of a walk without its tags: rows and pending jobs, per-file failures
  // as skips.
  Status commit_without_tags(std::vector<WalkedFile>& files, SeenKeys& seen_keys, WalkCounters& counters,
                             walk_batch::WalkBatchRuntime& runtime, std::string_view label);
  std::vector<WalkedFile> settle(PendingBatch& batch);
  void stop_holding();

  // A batch's files as the preparing stage left them: `readied` when they are ready to write.
  struct Prepared {
    std::vector<WalkedFile> files;
    bool readied = false;
  };
  Prepared take_prepared();

  const LocalLibrary& library_;
  const std::int64_t folder_id_;
  const std::int64_t scan_run_id_;
  std::unique_ptr<WalkTagReads> reads_;
  std::unique_ptr<tags::BrowseIndexesLeftOut> browse_indexes_;
  std::unique_ptr<tags::FoldSurvey> survey_;  // while the fill may still fold
  std::vector<WalkedFile> held_;
  const std::size_t max_held_;
  std::atomic<bool> staging_{false};  // past the hold, the rest is staged
  // Neither held nor staged: every batch from here on is written as it is read.
  std::atomic<bool> writes_as_read_{false};
  std::mutex prepared_mutex_;
  std::deque<Prepared> prepared_;  // guarded by prepared_mutex_, in the batches' order
  std::int64_t written_with_tags_ = 0;
};

}  // namespace corvane::local::scanner
