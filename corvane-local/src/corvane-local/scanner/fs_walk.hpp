#pragma once
// The scan's own directory walker. Every blocking call (listing, entry status, directory
// identity) runs on a worker under a time limit, so a dead share costs one limit per call and
// shows up as an error item instead of hanging the scan. Depth-first, pre-order, in the order
// the operating system lists each directory; symbolic links are never followed below the roots.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace corvane::local::scanner::fs_walk {

inline constexpr std::chrono::seconds kWalkOpTimeout{60};

struct InodeKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const InodeKey&) const = default;
};
struct HighResKey {
  std::uint64_t volume = 0;
  unsigned __int128 file_id = 0;
  bool operator==(const HighResKey&) const = default;
};
// Used when the identity cannot be read: the directory's canonical path key.
struct PathKey {
  std::string key;
  bool operator==(const PathKey&) const = default;
};
using WalkDirKey = std::variant<InodeKey, HighResKey, PathKey>;

struct WalkDirKeyHash {
  std::size_t operator()(const WalkDirKey& key) const;
};

// "Inode { dev: 2049, ino: 131 }", "HighRes { volume: 1, file_id: 7 }" or "Path(/music/a)".
std::string debug_text(const WalkDirKey& key);

enum class WalkErrorKind : std::uint8_t {
  DirTimedOut = 0,
  DirFailed = 1,
  EntryTimedOut = 2,
  EntryFailed = 3,
};

struct WalkDir {
  std::filesystem::path path;
};
struct WalkFile {
  std::filesystem::path path;
  std::string modified_at;  // catalogue time text, or empty when the system gives none
  std::uint64_t size_bytes = 0;
  // The file's canonical path, when the walk knows it: its directory's canonical path and its
  // name (a regular file, never a link). Empty when the directory could not be resolved.
  std::filesystem::path resolved{};
  // Every name in the file's directory as the walk listed it, hidden ones too.
  std::shared_ptr<const std::vector<std::string>> folder_names{};
};
struct WalkError {
  std::filesystem::path path;
  std::string detail;
  WalkErrorKind kind = WalkErrorKind::DirFailed;
};
using BoundedWalkItem = std::variant<WalkDir, WalkFile, WalkError>;

// What one directory holds, as the walk's bounded call listed and examined it.
struct EntryStatus {
  mode_t mode = 0;
  std::uint64_t size = 0;
  timespec modified{};
};
struct DirListing {
  std::optional<Result<std::vector<std::filesystem::path>>> children;
  std::shared_ptr<const std::vector<std::string>> names;  // the children's names, once listed
  std::vector<Result<EntryStatus>> statuses;  // one per examined child, in order
  std::vector<std::optional<WalkDirKey>> keys;
  std::optional<std::filesystem::path> resolved_dir;
  // Per examined child, in order, worked out where it was listed: whether its name is hidden,
  // and for a regular file its modification text and canonical path (empty when unknown).
  std::vector<char> hidden;
  std::vector<std::string> modified_texts;
  std::vector<std::filesystem::path> resolved_files;
  bool complete = false;  // listed and every entry examined
};

// The thread that lists directories ahead of a walk, in the order the walk visits them.
struct AheadLister;
class AheadListerHandle {
 public:
  AheadListerHandle() = default;
  AheadListerHandle(AheadListerHandle&& other) noexcept = default;
  AheadListerHandle& operator=(AheadListerHandle&& other) noexcept;
  AheadListerHandle(const AheadListerHandle&) = delete;
  AheadListerHandle& operator=(const AheadListerHandle&) = delete;
  // Stops the thread once its current call returns (it is never waited for).
  ~AheadListerHandle() { stop(); }
  void stop();

  std::shared_ptr<AheadLister> lister;
};

// The scan's cancel request as the walk and its lister thread read it; the lister may outlive
// the walk, so it shares the request's owner.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

class BoundedWalk {
 public:
  BoundedWalk(std::filesystem::path root, CancelFlag cancel);
  // Walks only the given subtrees (the last one first); the root itself is not visited unless
  // the list is empty.
  static BoundedWalk with_subtree_roots(std::filesystem::path root,
                                        std::vector<std::filesystem::path> subtree_roots, CancelFlag cancel);

  // The next item, or nothing once the walk is over or the scan was cancelled.
  std::optional<BoundedWalkItem> next();

 private:
  struct PendingDir {
    std::filesystem::path path;
    std::optional<WalkDirKey> key;
    // The directory's canonical path when its parent's was known and it is no symbolic link.
    std::optional<std::filesystem::path> resolved;
  };

  void visit(PendingDir dir);
  // What one directory holds, listed and examined by one bounded call; entries that call did
  // not reach in time are examined one bounded call each, as before.
  void visit_entries(const std::filesystem::path& dir, std::optional<std::filesystem::path> resolved);

  bool cancelled() const { return cancel_->load(); }

  CancelFlag cancel_;
  std::vector<PendingDir> pending_dirs_;
  std::deque<BoundedWalkItem> ready_;
  std::optional<std::vector<std::string>> subtree_scope_;
  std::chrono::nanoseconds op_timeout_ = kWalkOpTimeout;
  std::unordered_set<WalkDirKey, WalkDirKeyHash> visited_;
  AheadListerHandle ahead_;
};

// The identity of a directory (links followed); never fails: falls back to the path key.
WalkDirKey walk_dir_identity(const std::filesystem::path& path, std::chrono::nanoseconds limit);

// The length of the file (links followed), or "metadata failed for {path}: {error}" or the
// time-limit texts.
Result<std::uint64_t> file_len_bounded(const std::filesystem::path& path,
                                       std::chrono::nanoseconds limit);

// The path as text for storage and display. Names are kept exactly (no trimming, a backslash
// stays part of its name); only invalid UTF-8 becomes U+FFFD.
std::string normalize_walk_path(const std::filesystem::path& path);

// Whether a failure text is the time-limited call's time-out.
bool is_timed_out_text(std::string_view detail);

}  // namespace corvane::local::scanner::fs_walk
