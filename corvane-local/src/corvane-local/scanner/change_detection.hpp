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
  std::string modified_at;
  bool operator==(const DirEntrySnapshot&) const = default;
};

struct DirTreeSnapshot {
  // Keyed by the path below the root ("" for the root itself, no leading or trailing slash).
  std::map<std::string, DirEntrySnapshot> entries;
  std::string recorded_at;
};

// Every non-hidden directory under the root, links to directories followed (each real
// directory once). An unreadable directory fails the whole capture.
Result<DirTreeSnapshot> capture_dir_tree_snapshot(const std::filesystem::path& root);

// The outermost directories whose time changed or that are new since `stored`, as absolute
// paths, shallowest first.
Result<std::vector<std::filesystem::path>> find_changed_subtree_roots(
    const std::filesystem::path& root, const DirTreeSnapshot& stored);

// Kept in library_meta under "scan_dir_tree:" + folder id, on the write connection.
Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               const DirTreeSnapshot& snapshot);
// The same for a snapshot that is no longer needed: its folders are let go once written out.
Status store_dir_tree_snapshot(const LocalLibrary& library, std::int64_t folder_id,
                               DirTreeSnapshot&& snapshot);
// None when no snapshot was stored; a stored value that does not decode is an error.
Result<std::optional<DirTreeSnapshot>> load_stored_dir_tree(const LocalLibrary& library,
                                                            std::int64_t folder_id);

// True when `path` equals one of `roots` or lies below one (trailing slashes of a root ignored);
// an empty list covers everything. Texts are compared exactly as given.
bool path_in_subtree_scope(std::string_view path, const std::vector<std::string>& roots);

}  // namespace corvane::local::scanner::change_detection
