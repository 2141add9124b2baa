// A source's album and track counts with a cover, and the folder browser's listing.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/path_range_reads.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

// Files under a folder are those whose path lies in ["folder/", "folder0"): '0' follows '/'
// in byte order, so the range holds exactly the paths that start with "folder/". Unlike a
// LIKE pattern, the folder's own "%" and "_" stay plain characters and case counts, as it
// does for paths on this platform; and the range uses the index on absolute_path.
std::pair<std::string, std::string> subtree_range(std::string_view folder) {
  std::string base(folder);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base + "/", base + "0"};
}

local::path_range_reads::PathRange path_range(const std::pair<std::string, std::string>& range) {
  return {range.first, range.second};
}

template <typename Count>
Result<std::int64_t> count_in_range(sqlite::Database& db, Count count, const std::pair<std::string, std::string>& range,
                                    std::string_view failure) {
  auto counted = count(db, path_range(range));
  if (!counted) return Error(std::string(failure) + counted.error().message);
  return counted;
}

std::optional<std::uint64_t> to_unix_secs(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

std::optional<std::string> directory_parent(std::string_view path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path as_path(text);
  if (!as_path.has_parent_path() || as_path == as_path.root_path()) return std::nullopt;
  return utf8::to_valid_utf8(as_path.parent_path().string());
}

contracts::DirectoryEntry volume_entry(const library_path_util::VolumeEntry& volume) {
  contracts::DirectoryEntry entry;
  entry.name = volume.name;
  entry.path = volume.path;
  entry.is_directory = true;
  return entry;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> count_subtree(sqlite::Database& db, std::string_view folder) {
  const auto range = subtree_range(folder);
  auto albums = count_in_range(db, local::path_range_reads::count_albums_in_path_range, range,
                               "count subtree albums failed: ");
  if (!albums) return std::move(albums).error();
  auto tracks = count_in_range(db, local::path_range_reads::count_tracks_in_path_range, range,
                               "count subtree tracks failed: ");
  if (!tracks) return std::move(tracks).error();
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(std::max<std::int64_t>(0, *albums)),
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(0, *tracks))};
}

Result<nlohmann::json> local_library_get_source_summary(local_core_adapter::LocalCoreHandle& core,
                                                        std::string_view source_id) {
  constexpr std::string_view kCommand = "local_library_get_source_summary";
  const auto started = std::chrono::steady_clock::now();
  log_entry(kCommand);
  const std::string wanted(source_id);
  auto reply = with_catalog_read<nlohmann::json>(core, [&](sqlite::Database& db) -> Result<nlohmann::json> {
    auto registered = sources::read_sources_json();
    const sources::LibrarySource* source = nullptr;
    if (registered) {
      for (const auto& candidate : *registered) {
        if (candidate.id == wanted) {
          source = &candidate;
          break;
        }
      }
    }
    if (source == nullptr) return Error("source not found: " + wanted);
    auto counts = count_subtree(db, source->path);
    if (!counts) return std::move(counts).error();
    const auto range = subtree_range(source->path);
    auto cover = local::path_range_reads::first_cover_art_url_in_path_range(db, path_range(range));
    if (!cover) return Error("source cover lookup failed: " + cover.error().message);
    return nlohmann::json{{"success", true},
                          {"albumCount", counts->first},
                          {"trackCount", counts->second},
                          {"coverArtUrl", *cover && !(*cover)->empty() ? nlohmann::json(**cover) : nlohmann::json(nullptr)}};
  });
  reply ? log_ok(kCommand, started) : log_err(kCommand, started, reply.error().message);
  return reply;
}

Result<std::string> local_library_list_directory(local_core_adapter::LocalCoreHandle& core, std::string_view raw_path) {
  constexpr std::string_view kSourceListingTarget = "local_library_list_directory";
  CORVANE_LOG_INFO(kSourceListingTarget, "raw path from frontend: {}", nlohmann::json(utf8::to_valid_utf8(raw_path)).dump());
  const std::string_view trimmed = library_path_util::trim_unicode_whitespace(raw_path);
  contracts::DirectoryListing listing;
  if (library_path_util::is_volume_list_root(trimmed)) {
    CORVANE_LOG_INFO(kSourceListingTarget, "enumerating mounted volume roots");
    auto volumes = library_path_util::enumerate_volumes();
    if (!volumes) return std::move(volumes).error();
    for (const auto& volume : *volumes) listing.entries.push_back(volume_entry(volume));
    return contracts::directory_listing_json_text(listing);
  }
  auto resolved = library_path_util::resolve_library_path(trimmed);
  if (!resolved) return std::move(resolved).error();
  const std::string shown = library_path_util::display_library_path(*resolved);
  std::error_code error;
  if (!std::filesystem::is_directory(*resolved, error)) return Error("Not a directory: " + shown);
  std::filesystem::directory_iterator entries(*resolved, error);
  if (error) return Error("Cannot read directory '" + shown + "': " + error.message());
  // Paths are compared exactly: on this platform "Music" and "music" are two folders.
  std::set<std::string> listed;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = utf8::to_valid_utf8(it->path().filename().string());
    if (name.starts_with(".")) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0) continue;
    contracts::DirectoryEntry entry;
    entry.name = name;
    entry.is_directory = S_ISDIR(info.st_mode);
    std::string path_text = it->path().string();
    if (entry.is_directory) {
      std::error_code canonical_error;
      auto canonical = std::filesystem::canonical(it->path(), canonical_error);
      if (!canonical_error) path_text = canonical.string();
    }
    entry.path = utf8::to_valid_utf8(path_text);
    if (!listed.insert(entry.path).second) continue;
    if (!entry.is_directory) entry.size_bytes = static_cast<std::uint64_t>(info.st_size);
    entry.modified_unix = to_unix_secs(info);
    if (entry.is_directory) {
      auto counts = with_catalog_read<std::pair<std::uint64_t, std::uint64_t>>(
          core, [&](sqlite::Database& db) { return count_subtree(db, entry.path); });
      entry.album_count = counts ? counts->first : 0;
      entry.track_count = counts ? counts->second : 0;
    }
    listing.entries.push_back(std::move(entry));
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const auto& a, const auto& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return ascii::lower(a.name) < ascii::lower(b.name);
  });
  listing.path = shown;
  listing.parent = directory_parent(shown);
  return contracts::directory_listing_json_text(listing);
}

}  // namespace corvane::local_library::commands
