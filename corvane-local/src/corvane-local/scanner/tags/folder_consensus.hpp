#pragma once
// The folder album consensus: files of one directory and album title agree on one album artist,
// or on "Various Artists" for a compilation, before any of them is written.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// Skips the wait for sibling snapshots on its gate for its lifetime: a single album re-read must
// not wait on files that will never be decoded in this run.
class FolderSnapshotWaitSkip {
 public:
  explicit FolderSnapshotWaitSkip(FolderGate& gate) : gate_(gate) { gate_.begin_snapshot_wait_skip(); }
  ~FolderSnapshotWaitSkip() { gate_.end_snapshot_wait_skip(); }
  FolderSnapshotWaitSkip(const FolderSnapshotWaitSkip&) = delete;
  FolderSnapshotWaitSkip& operator=(const FolderSnapshotWaitSkip&) = delete;

 private:
  FolderGate& gate_;
};

// Polls every 5 ms, up to 3 s, until every path has a snapshot; true when all arrived.
bool wait_for_folder_tag_snapshots(FolderGate& gate, const std::vector<std::filesystem::path>& paths);

// The most frequent candidate (album artist, else first artist; various-artists names left
// out) over the snapshots; none when there is no candidate or the top two tie.
std::optional<std::string> dominant_real_album_artist(const std::vector<FolderTagSnapshot>& snapshots);

// Whether a file's snapshot may still arrive in this process: its tags are still to be read.
using SnapshotStillComing = std::function<bool(const std::filesystem::path&)>;

// Rewrites the album artist and compilation flag of a file that lacks a real album artist,
// from the directory's snapshots; leaves the tags alone when there is no decision. Waits only
// for the snapshots `still_coming` accepts (all of them when none is given).
void apply_folder_album_consensus(FolderGate& gate, TrackTags& tags, const std::string& normalized_path,
                                  const SnapshotStillComing& still_coming = nullptr);

}  // namespace corvane::local::scanner::tags
