#pragma once
// How folder paths that a user picks or types become library source paths, how two paths are
// compared, and which volumes the machine has mounted. Paths here are case-sensitive: two
// paths that differ only in case are two folders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::library_path_util {

struct VolumeEntry {
  std::string name;
  std::string path;
  bool operator==(const VolumeEntry&) const = default;
};

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// The key by which two paths name the same folder: the path without trailing slashes (the
// root gives the empty key). Case is kept.
std::string path_identity_key(std::string_view path);

// The path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string display_library_path(std::string_view path);

// Trimmed and canonicalised (links, "." and ".." resolved); an existing directory that cannot
// be canonicalised is kept as given.
Result<std::string> resolve_library_path(std::string_view raw);

// Whether `path` is `root` or lies under it, compared whole component by component on the
// identity keys; the root path "/" holds nothing.
bool path_is_same_or_under(std::string_view path, std::string_view root);

// For paths that come from outside: both resolved to their real paths (every link followed)
// before the component-wise test, so "..", links and case cannot lead out of `root`. False
// when either cannot be resolved.
bool real_path_is_inside(std::string_view path, std::string_view root);

Result<std::vector<std::string>> resolve_library_paths(const std::vector<std::string>& raw);
Result<std::vector<std::string>> normalize_submitted_source_paths(std::vector<std::string> raw);
std::optional<std::string> collapse_folder_of_folders(const std::vector<std::string>& paths);
std::vector<std::string> collapse_to_topmost_ancestors(const std::vector<std::string>& paths);

// The folder browser's top level: the empty text lists the volumes.
bool is_volume_list_root(std::string_view text);
// The entries of the volume roots (/media/$USER, /run/media/$USER, /mnt) that exist.
Result<std::vector<VolumeEntry>> enumerate_volumes();
Result<std::vector<VolumeEntry>> enumerate_volumes_under(const std::vector<std::string>& roots);

}  // namespace corvane::library_path_util
