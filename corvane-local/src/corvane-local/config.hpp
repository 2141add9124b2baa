#pragma once
// The engine configuration and the directory helper every opening uses.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {

struct Config {
  std::filesystem::path db_path;
  std::filesystem::path artwork_dir;
  std::filesystem::path cover_cache_dir;
  std::filesystem::path thumbs_dir;
  std::size_t scan_parallel_workers = 4;
  // The files a first walk into an empty catalogue holds, read, for the compilation fold (about
  // a kilobyte each); past them it stages what it reads, and the sweep after the walk folds.
  std::size_t first_walk_held_files = 4096;
  // Test programs only: a job whose path is exactly "__force_fail__" fails without running. A
  // shipped program never sets it, so a catalogue row cannot make it fail jobs on purpose.
  bool force_fail_jobs = false;

  // The drain's worker count for the given roots, 1 to 16 (CORVANE_SCAN_PARALLEL wins).
  std::size_t resolved_scan_parallel_workers_for_paths(const std::vector<std::string>& roots) const;
};

namespace config {

bool is_network_library_path(std::string_view path);

// Creates the parent folder of `path` (and its missing parents, 0700). No parent fails with
// "could not determine OS app-data directory".
Status ensure_parent_dir(const std::filesystem::path& path);

// Creates `dir` and its missing parents with 0700; its failure names `dir`.
Status ensure_dir(const std::filesystem::path& dir);

}  // namespace config
}  // namespace corvane::local
