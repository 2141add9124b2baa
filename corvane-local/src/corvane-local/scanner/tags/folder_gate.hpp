#pragma once
// What lets the folder album consensus see a whole directory although its files are decoded one
// by one on several threads: the walk's registry of audio files per directory, the per-file
// snapshots of album-relevant tags, and the drain writer's gated persist step.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "corvane-local/jobs/job.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::tags {

struct FolderTagSnapshot {
  std::string album_title;
  std::vector<std::string> artists;
  std::optional<std::string> album_artist;
  bool is_compilation = false;
  bool operator==(const FolderTagSnapshot&) const = default;
};

// What the folder album consensus settled for one directory and normalised album title.
struct FolderAlbumDecision {
  std::string album_artist;
  bool is_compilation = false;
  bool operator==(const FolderAlbumDecision&) const = default;
};

// One per library engine (`LibraryInner::folder_gate`). Safe to call from any thread: the walk,
// the drain's readers and its writer, and materialisation all use it at once.
class FolderGate {
 public:
  // Files with one of the ten audio extensions are registered under their parent directory.
  void register_walked_audio_file(const std::filesystem::path& path);
  void store_folder_tag_snapshot(const std::filesystem::path& path, const TrackTags& tags);
  // Empties the walk registry, the snapshots and the decision cache (a poisoned map is left).
  void reset_folder_consensus_cache();
  // Once a scan's sweeps have made tracks of its staged tags, nothing reads the registry, the
  // snapshots or the decisions again before the next scan empties them: they go at once, and the
  // heap they held goes back to the system. A read after it sees what a newly started program
  // sees, and takes its folders from the catalogue's tracks.
  void release_folder_consensus_after_sweeps();

  // Reads of the two maps for the consensus (copies; empty when a lock is poisoned).
  std::vector<std::filesystem::path> walked_audio_files_in(const std::filesystem::path& directory);
  std::optional<FolderTagSnapshot> folder_tag_snapshot_for(const std::filesystem::path& path);

  // The decision cache, keyed by (directory, normalised album title). A poisoned lock reads as a
  // miss and skips the store.
  std::optional<FolderAlbumDecision> cached_folder_album_decision(const std::filesystem::path& directory,
                                                                  const std::string& normalized_title);
  void store_folder_album_decision(const std::filesystem::path& directory, const std::string& normalized_title,
                                   FolderAlbumDecision decision);

  // While a folder's walk still queues tag reads, a drain reading beside it may empty the
  // folder's queue before the walk has queued its last files: the folder's "reached zero"
  // announcement is held back until the walk ends. The release runs on the write connection (so
  // that no drain transaction is half done) and makes the announcement when the queue emptied
  // while the walk ran and is still empty.
  void hold_sweep_announcement_during_walk(std::int64_t folder_id, std::int64_t scan_run_id);
  Status release_sweep_announcement_after_walk(sqlite::Database& db, std::int64_t folder_id);
  // A walk that read its files' tags itself has read them all: the folder's reads reached zero
  // as far as the walk goes, announced after the walk unless the drain has some left.
  void note_walk_read_its_files(std::int64_t folder_id) { (void)held_back_during_walk(folder_id); }
  // Whoever starts a drain beside a folder's walk says so first: the walk's scan run, or none
  // when the walk is over. The walk then leaves the tags staged beside it for materialisation
  // after its end.
  std::optional<std::int64_t> note_tags_read_beside_walk(std::int64_t folder_id);
  bool tags_read_beside_walk(std::int64_t folder_id);

  // The drain writer's step for one decoded file, inside its open transaction: stage the tags,
  // park an incomplete DSD file's scan skip, complete the job and note when the folder's
  // read-tags work has reached zero. The writes up to the job's completion are timed in the
  // session's per-file write counters.
  Status persist_read_tags_with_folder_gate_in_transaction(ScanSession& session, sqlite::Database& db,
                                                           const jobs::ClaimedJob& job, std::int64_t file_id,
                                                           std::int64_t folder_id, const std::string& file_path,
                                                           TrackTags tags);
  // The same with the tags' staged form encoded beforehand (by the drain worker that read them).
  Status persist_read_tags_with_folder_gate_in_transaction(ScanSession& session, sqlite::Database& db,
                                                           const jobs::ClaimedJob& job, std::int64_t file_id,
                                                           std::int64_t folder_id, const std::string& file_path,
                                                           const TrackTags& tags, std::string_view staged_json);

  // While one or more `FolderSnapshotWaitSkip`s on this gate live, the consensus does not wait
  // for sibling snapshots.
  void begin_snapshot_wait_skip() { snapshot_wait_skips_.fetch_add(1); }
  void end_snapshot_wait_skip() { snapshot_wait_skips_.fetch_sub(1); }
  bool snapshot_wait_skipped() const { return snapshot_wait_skips_.load() != 0; }

 private:
  // A scan holds an entry per file here, so entries are kept small. A folder is found by a
  // 64-bit digest of its normalised path ("/a//b" and "/a/b" being one folder; the caller's
  // directory gives the paths back) and lists its files' names in one text, each name ended by a
  // NUL (no file name holds one). A file's snapshot is found by a 64-bit digest of its normalised
  // path, and a decision by one of its folder's path and its title.
  using WalkParentIndex = std::unordered_map<std::uint64_t, std::string>;

  // The files of an album mostly give the same snapshot, so each distinct snapshot is kept once,
  // packed into one text, and a file holds only its number. The numbers are found by content in
  // an open-addressed table of number + 1 (0: free), at most half full: where every file has a
  // snapshot of its own (a library of singles) that costs 8 bytes a file, a node map 40.
  struct SnapshotMap {
    std::unordered_map<std::uint64_t, std::uint32_t> by_file;
    std::deque<std::string> distinct;
    std::vector<std::uint32_t> by_content;
  };

  using DecisionCache = std::unordered_map<std::uint64_t, FolderAlbumDecision>;

  // Folders whose walk is under way (with the walk's scan run), those of them with a drain beside
  // the walk, and those whose queue emptied meanwhile.
  struct WalkHolds {
    std::map<std::int64_t, std::int64_t> walking;
    std::set<std::int64_t> read_beside;
    std::set<std::int64_t> emptied;
  };

  // True when the folder's walk is under way: its emptied queue is noted, not announced.
  bool held_back_during_walk(std::int64_t folder_id);

  PoisonMutex<WalkParentIndex> walk_parent_index_;
  PoisonMutex<SnapshotMap> snapshots_;
  PoisonMutex<DecisionCache> decisions_;
  PoisonMutex<WalkHolds> walk_holds_;
  std::atomic<std::uint64_t> snapshot_wait_skips_{0};
};

}  // namespace corvane::local::scanner::tags
