#include "corvane-local/artwork/folder_sidecar.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "common/ascii.hpp"
#include "corvane-local/artwork/source_roots.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::artwork::folder_sidecar {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 6> kArtSubfolders = {"artwork", "Artwork", "art",
                                                            "Art",     "scans",   "Scans"};
constexpr std::array<std::string_view, 4> kNamedStems = {"folder", "cover", "front", "album"};
constexpr std::uintmax_t kLooseImageMinBytes = 2048;
constexpr std::string_view kHarvestCapWarnClass = "harvest_cap";
constexpr std::string_view kOutsideLibraryWarnClass = "sidecar_outside_library";

bool is_image_extension(std::string_view lower_extension) {
  return lower_extension == "jpg" || lower_extension == "jpeg" || lower_extension == "png" ||
         lower_extension == "webp";
}

// (stem, extension) of a file name split at the last dot, both lower-cased; none when either is
// empty.
std::optional<std::pair<std::string, std::string>> split_file_name(std::string_view file_name) {
  const std::string name = paths::utf8_lossy(file_name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  return std::make_pair(ascii::lower(name.substr(0, dot)), ascii::lower(name.substr(dot + 1)));
}

std::optional<std::pair<std::string, std::string>> split_name(const stdfs::path& path) {
  return split_file_name(path.filename().native());
}

bool is_regular(const stdfs::directory_entry& entry) {
  std::error_code error;
  return entry.is_regular_file(error) && !error;  // follows links
}

std::uintmax_t size_or_zero(const stdfs::path& path) {
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(path, error);
  return error ? 0 : size;
}

std::optional<std::size_t> named_cover_rank(std::string_view file_name) {
  const auto parts = split_file_name(file_name);
  if (!parts || !is_image_extension(parts->second)) return std::nullopt;
  for (std::size_t rank = 0; rank < kNamedStems.size(); ++rank) {
    if (parts->first == kNamedStems[rank]) return rank;
  }
  return std::nullopt;
}

std::optional<stdfs::path> largest_loose_image(const stdfs::path& dir) {
  std::error_code error;
  stdfs::directory_iterator it(dir, error);
  if (error) return std::nullopt;
  std::optional<stdfs::path> best;
  std::uintmax_t best_size = 0;
  for (; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const stdfs::directory_entry& entry = *it;
    if (!is_regular(entry)) continue;
    const auto parts = split_name(entry.path());
    if (!parts || !is_image_extension(parts->second)) continue;
    std::error_code size_error;
    const std::uintmax_t size = stdfs::file_size(entry.path(), size_error);
    if (size_error || size < kLooseImageMinBytes) continue;
    if (!best || size > best_size) {
      best = entry.path();
      best_size = size;
    }
  }
  return best;
}

Result<std::vector<std::uint8_t>> read_image(const stdfs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errors::io(path, std::generic_category().message(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < chunk.size()) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int read_errno = errno;
  std::fclose(file);
  if (failed) return errors::io(path, std::generic_category().message(read_errno));
  return bytes;
}

std::string sidecar_mime(const stdfs::path& path) {
  const auto parts = split_name(path);
  const std::string extension = parts ? parts->second : std::string();
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return "image/png";
}

// One listing of a folder: its best named cover, and which of the art sub-folder names it
// holds (`complete` once the listing ran to its end).
struct FolderListing {
  std::optional<stdfs::path> named;
  std::array<bool, kArtSubfolders.size()> has_subfolder{};
  bool complete = false;
};

// Takes a folder's entries one at a time, in the order they are listed. The entry's path and
// whether it is a regular file (links followed) are asked only of a name that could be a cover.
class FolderListingBuilder {
 public:
  template <typename PathOf, typename IsRegular>
  void add(std::string_view name, PathOf path_of, IsRegular is_regular_file) {
    for (std::size_t i = 0; i < kArtSubfolders.size(); ++i) {
      if (name == kArtSubfolders[i]) listing_.has_subfolder[i] = true;
    }
    const auto rank = named_cover_rank(name);
    if (!rank) return;
    stdfs::path path = path_of();
    if (!is_regular_file(path)) return;
    const std::uintmax_t size = size_or_zero(path);
    if (!listing_.named || *rank < best_rank_ || (*rank == best_rank_ && size > best_size_)) {
      listing_.named = std::move(path);
      best_rank_ = *rank;
      best_size_ = size;
    }
  }
  FolderListing complete() {
    listing_.complete = true;
    return std::move(listing_);
  }
  FolderListing incomplete() { return std::move(listing_); }

 private:
  FolderListing listing_;
  std::size_t best_rank_ = 0;
  std::uintmax_t best_size_ = 0;
};

FolderListing list_folder(const stdfs::path& dir) {
  FolderListingBuilder builder;
  std::error_code error;
  stdfs::directory_iterator it(dir, error);
  if (error) return builder.incomplete();
  for (; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) return builder.incomplete();
    const stdfs::directory_entry& entry = *it;
    std::string_view name = entry.path().native();
    name.remove_prefix(name.rfind('/') + 1);  // rfind's npos + 1 keeps a name with no folder whole
    builder.add(name, [&] { return entry.path(); }, [&](const stdfs::path&) { return is_regular(entry); });
  }
  return builder.complete();
}

// The same from the names a walk listed in the folder.
FolderListing listed_folder(const stdfs::path& dir, const std::vector<std::string>& names) {
  FolderListingBuilder builder;
  for (const std::string& name : names) {
    builder.add(name, [&] { return dir / name; }, [](const stdfs::path& path) {
      std::error_code error;
      return stdfs::is_regular_file(path, error) && !error;  // follows links
    });
  }
  return builder.complete();
}

std::optional<stdfs::path> best_sidecar_in(const stdfs::path& dir, const FolderListing& listing) {
  if (listing.named) return listing.named;
  // A sub-folder the full listing does not name cannot be opened: it is not looked for. A
  // folder that could not be listed may still let its sub-folders be opened, so then each is
  // tried.
  const auto may_hold = [&](std::size_t i) { return !listing.complete || listing.has_subfolder[i]; };
  for (std::size_t i = 0; i < kArtSubfolders.size(); ++i) {
    if (!may_hold(i)) continue;
    if (auto named = find_named_sidecar_in_dir(dir / kArtSubfolders[i])) return named;
  }
  for (std::size_t i = 0; i < kArtSubfolders.size(); ++i) {
    if (!may_hold(i)) continue;
    if (auto loose = largest_loose_image(dir / kArtSubfolders[i])) return loose;
  }
  return std::nullopt;
}

}  // namespace

std::vector<stdfs::path> album_art_lookup_dirs(const stdfs::path& audio_path) {
  const stdfs::path folder = audio_path.parent_path();
  if (folder.empty()) return {};
  const std::string name = paths::utf8_lossy(folder.filename().native());
  const stdfs::path parent = folder.parent_path();
  if (identity::is_disc_media_folder(name) && !parent.empty() && parent != folder) {
    return {parent, folder};
  }
  return {folder};
}

std::optional<stdfs::path> find_named_sidecar_in_dir(const stdfs::path& dir) { return list_folder(dir).named; }

std::optional<stdfs::path> find_best_sidecar_in_dir(const stdfs::path& dir) {
  return best_sidecar_in(dir, list_folder(dir));
}

Result<std::optional<ArtworkCandidate>> probe_folder_sidecar_art(
    const stdfs::path& audio_path, const std::vector<stdfs::path>& library_roots,
    scanner::warn_session::WarnSession& warnings, const std::vector<std::string>* folder_names) {
  const stdfs::path own_folder = folder_names != nullptr ? audio_path.parent_path() : stdfs::path();
  for (const stdfs::path& dir : album_art_lookup_dirs(audio_path)) {
    const auto image = folder_names != nullptr && dir == own_folder
                           ? best_sidecar_in(dir, listed_folder(dir, *folder_names))
                           : find_best_sidecar_in_dir(dir);
    if (!image) continue;
    const std::string image_text = paths::storage_path_string(*image);
    // A link beside the music could hand any file the scan can read to the cover cache.
    if (!source_roots::resolves_inside(*image, library_roots)) {
      scanner::warn_session::record_scan_tag_warn(warnings, kOutsideLibraryWarnClass, image_text,
                                                  "sidecar resolves outside the library folders");
      continue;
    }
    const std::uintmax_t size = size_or_zero(*image);
    if (size > kInlineHarvestCapBytes) {
      scanner::warn_session::record_scan_tag_warn(
          warnings, kHarvestCapWarnClass, image_text,
          "sidecar exceeds inline harvest cap (bytes=" + std::to_string(size) + ")");
    }
    auto bytes = read_image(*image);
    if (!bytes) return std::move(bytes).error();
    auto capped = normalize_artwork_bytes_for_harvest(*bytes);
    if (!capped) {
      scanner::warn_session::record_scan_tag_warn(warnings, kHarvestCapWarnClass, image_text,
                                                  capped.error().message);
      continue;
    }
    const bool reencoded = capped->size() < bytes->size();
    return std::optional<ArtworkCandidate>(ArtworkCandidate{
        std::string(kSourceFolder), reencoded ? std::string("image/jpeg") : sidecar_mime(*image),
        std::move(*capped)});
  }
  return std::optional<ArtworkCandidate>();
}

bool folder_sidecar_exists_for_track(const stdfs::path& audio_path) {
  for (const stdfs::path& dir : album_art_lookup_dirs(audio_path)) {
    if (find_best_sidecar_in_dir(dir)) return true;
  }
  return false;
}

}  // namespace corvane::local::artwork::folder_sidecar
