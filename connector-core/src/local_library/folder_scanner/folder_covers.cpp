#include "local_library/folder_scanner/folder_covers.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "local_library/folder_scanner/audio_files.hpp"
#include "local_library/folder_scanner/cover_store.hpp"

namespace corvane::folder_scanner {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 27> kCoverNames = {
    "folder.jpg",   "folder.png",   "folder.webp",   "folder.jpeg", "cover.jpg",  "cover.png",  "cover.webp",
    "cover.jpeg",   "front.jpg",    "front.png",     "front.webp",  "front.jpeg", "album.jpg",  "album.png",
    "album.webp",   "album.jpeg",   "albumart.jpg",  "albumart.png", "albumart.webp", "thumb.jpg", "thumb.png",
    "Folder.jpg",   "Folder.png",   "Cover.jpg",     "Cover.png",   "Front.jpg",  "Front.png"};
constexpr std::array<std::string_view, 6> kArtworkSubfolders = {"artwork", "Artwork", "art", "Art", "scans", "Scans"};
constexpr std::uintmax_t kMinListedImageBytes = 2048;

bool is_regular(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool is_folder(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(path, error);
}

std::optional<stdfs::path> first_named_cover(const stdfs::path& folder) {
  for (std::string_view name : kCoverNames) {
    stdfs::path candidate = folder / name;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

enum class ListingEnd { Searched, SizeUnreadable };


// The largest listed image of at least kMinListedImageBytes; on a tie the first listed stays.
std::pair<std::optional<stdfs::path>, ListingEnd> largest_listed_image(const stdfs::path& folder,
                                                                       bool stop_on_unreadable_size) {
  std::error_code error;
  stdfs::directory_iterator it(folder, error);
  if (error) return {std::nullopt, ListingEnd::Searched};
  std::optional<stdfs::path> best;
  std::uintmax_t best_size = 0;
  for (; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const stdfs::path& path = it->path();
    if (!is_regular(path) || !is_cover_image_path(path)) continue;
    std::error_code size_error;
    const std::uintmax_t size = stdfs::file_size(path, size_error);
    if (size_error) {
      if (stop_on_unreadable_size) return {std::nullopt, ListingEnd::SizeUnreadable};
      continue;
    }
    if (size < kMinListedImageBytes) continue;
    if (!best || size > best_size) {
      best = path;
      best_size = size;
    }
  }
  return {best, ListingEnd::Searched};
}

std::optional<stdfs::path> find_folder_cover_image(const stdfs::path& folder) {
  if (auto named = first_named_cover(folder)) return named;
  for (std::string_view subfolder_name : kArtworkSubfolders) {
    const stdfs::path subfolder = folder / subfolder_name;
    if (!is_folder(subfolder)) continue;
    if (auto named = first_named_cover(subfolder)) return named;
    if (auto listed = largest_listed_image(subfolder, false).first) return listed;
  }
  return largest_listed_image(folder, true).first;
}

}  // namespace

std::optional<std::string> find_folder_cover_art(const stdfs::path& folder) {
  auto image = find_folder_cover_image(folder);
  if (!image) return std::nullopt;
  return lossy_text(*image);
}

std::optional<FolderCover> lookup_folder_cover(const stdfs::path& folder, FolderCoverMap& map, const CoverStore& covers) {
  {
    std::lock_guard lock(map.mutex);
    if (auto found = map.covers.find(folder); found != map.covers.end()) return found->second;
  }
  std::optional<FolderCover> cover;
  if (auto image = find_folder_cover_image(folder)) {
    cover = FolderCover{lossy_text(*image), covers.ingest_file(*image)};
  }
  std::lock_guard lock(map.mutex);
  map.covers.insert_or_assign(folder, cover);
  return cover;
}

}  // namespace corvane::folder_scanner
