#pragma once
// Finding a folder's cover image, caching it and remembering the answer for the rest of a scan.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "local_library/folder_scanner/cover_store.hpp"

namespace corvane::folder_scanner {

struct FolderCover {
  std::string path;                 // the image, lossy UTF-8
  std::optional<std::string> key;   // its cover-cache key, when the cache took it

  bool operator==(const FolderCover&) const = default;
};

// Owned by one scan and shared by its workers. A folder searched without success is stored as
// nothing, so it is not searched again.
struct FolderCoverMap {
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& path) const { return std::filesystem::hash_value(path); }
  };
  std::mutex mutex;  // held only for a lookup or a store, never during the search
  std::unordered_map<std::filesystem::path, std::optional<FolderCover>, PathHash> covers;
};

// Well-known names first, then the artwork subfolders, then the largest image of the folder.
std::optional<std::string> find_folder_cover_art(const std::filesystem::path& folder);
// The folder's image goes to `covers` the first time the folder is looked up.
std::optional<FolderCover> lookup_folder_cover(const std::filesystem::path& folder, FolderCoverMap& map,
                                               const CoverStore& covers);

}  // namespace corvane::folder_scanner
