#pragma once
// A folder's directories with their modification times, and the subtrees that changed since
// they were remembered, so that a rescan can walk only those.

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::change_detection {

struct DirEntrySnapshot {
  // The directory's modification time, in nanoseconds since the epoch.
  std::int64_t modified_ns = 0;
  bool operator==(const DirEntrySnapshot&) const = default;
};

struct DirTreeSnapshot {
  // Keyed by the path below the root ("" for the root itself, no leading or trailing slash).
  std::map<std::string, DirEntrySnapshot> entries;
  std::string recorded_at;
};

// A directory of a stored tree; its key points into the stored bytes the tree holds.
struct StoredDir {
  std::string_view key;
  std::int64_t modified_ns = 0;
};

// A snapshot as read back from its stored bytes, read in one pass: its directories, in key order,
// point into those bytes rather than each holding its own copy.
class StoredDirTree {
 public:
  StoredDirTree() = default;
  // A copy would point into the bytes of the tree it came from.
  StoredDirTree(const StoredDirTree&) = delete;
  StoredDirTree& operator=(const StoredDirTree&) = delete;
  StoredDirTree(StoredDirTree&&) = default;
  StoredDirTree& operator=(StoredDirTree&&) = default;

  const std::vector<StoredDir>& dirs() const { return dirs_; }
  std::string_view recorded_at() const { return recorded_at_; }

 private:
  friend Result<StoredDirTree> decode_dir_tree(std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> bytes_;
  std::vector<StoredDir> dirs_;
  std::string_view recorded_at_;
};

// The stored form: a marker and version, the directories in key order and a checksum of it all.
std::vector<std::uint8_t> encode_dir_tree(const DirTreeSnapshot& snapshot);
// Fails on anything but a whole, untouched value of the current version: a torn write, a foreign
// value or one of another version is never read as a tree.
Result<StoredDirTree> decode_dir_tree(std::vector<std::uint8_t> bytes);

// Every non-hidden directory under the root, links to directories followed (each real
// directory once). An unreadable directory fails the whole capture.
Result<DirTreeSnapshot> capture_dir_tree_snapshot(const std::filesystem::path& root);

// The outermost directories whose time changed or that are new since `stored`, as absolute
// paths, shallowest first.
Result<std::vector<std::filesystem::path>> find_changed_subtree_roots(
    const std::filesystem::path& root, const StoredDirTree& stored);

// Kept in library_meta under "scan_dir_tree:" + folder id, on the write connection.
Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               const DirTreeSnapshot& snapshot);
// The same for a snapshot that is no longer needed: its folders are let go once written out.
Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               DirTreeSnapshot&& snapshot);
// None when no snapshot was stored. A value that does not decode is an error with the
// migration code, so that callers can tell a damaged tree from a failed read. A tree stored as
// JSON text (as before the stored form) is read once and stored again in the stored form.
Result<std::optional<StoredDirTree>> load_stored_dir_tree(const LocalLibrary& library,
                                                          std::int64_t folder_id);

// True when `path` equals one of `roots` or lies below one (trailing slashes of a root ignored);
// an empty list covers everything. Texts are compared exactly as given.
bool path_in_subtree_scope(std::string_view path, const std::vector<std::string>& roots);

}  // namespace corvane::local::scanner::change_detection
