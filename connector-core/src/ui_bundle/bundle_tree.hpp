#pragma once
// The content of a bundle tree: its file walk and tree hash, the check of a staged tree against
// a pin, the references a downloaded file makes to further assets, and removing a tree.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

inline constexpr std::string_view kLogTarget = "corvane_connector::ui_bundle_update";

struct TreeDigest {
  std::string tree_sha256;  // 64 lower-case hex digits
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Tree-relative paths of the regular files under `root`, in walk order; empty when `root` is
// not a directory. A symbolic link, socket or device anywhere in the tree fails the walk: a
// tree served as code must be exactly the files that were hashed.
Result<std::vector<std::string>> walk_rel_files(const std::filesystem::path& root);

// Over the non-metadata files sorted by their bytes: path, 0x00, hex SHA-256 of the content,
// 0x0A; the SHA-256 of that stream in lower-case hex.
Result<TreeDigest> tree_sha256(const std::filesystem::path& root);

// The pin is well formed, index.html and the entry script are regular files, and the tree
// hashes to the pin's tree_sha256.
Result<TreeDigest> verify_staged_tree(const std::filesystem::path& staging, const UiPin& pin);

using ReferenceSet = std::set<std::string>;

// The tree-relative asset paths `text` (the file at `base`) refers to.
ReferenceSet extract_refs(std::string_view base, std::string_view text);
void add_asset_ref(ReferenceSet& references, std::string_view base, std::string_view raw_reference);

// "\" to "/", leading "/" stripped; refuses empty paths and paths that climb out of the tree.
Result<std::string> normalize_rel(std::string_view text);

// Removes the tree when something is there; a failure is logged, never returned.
void discard_dir(const std::filesystem::path& path);

}  // namespace corvane::ui_bundle_update
