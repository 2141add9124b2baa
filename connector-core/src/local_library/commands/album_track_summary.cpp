#include "local_library/commands/album_track_summary.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "common/ascii.hpp"
#include "corvane-local/catalog/album_track_file_rows.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::size_t kIdsPerStatement = 500;

using local::album_track_file_rows::AlbumTrackFileRow;

// The paths of these folders; a folder id without a row reads as the empty path.
Result<std::map<std::int64_t, std::string>> folder_paths(sqlite::Database& db, const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> paths;
  for (const std::int64_t id : ids) {
    auto path = local::album_track_file_rows::read_folder_path(db, id);
    if (!path) return std::move(path).error();
    paths.emplace(id, path->value_or(std::string()));
  }
  return paths;
}

bool listed(const std::vector<std::string>& list, const std::string& path) {
  return path.empty() || std::find(list.begin(), list.end(), path) != list.end();
}
void append_unique(std::vector<std::string>& list, const std::string& path) {
  if (!listed(list, path)) list.push_back(path);
}
void append_unique(std::vector<std::string>& list, std::string&& path) {
  if (!listed(list, path)) list.push_back(std::move(path));
}

struct Gathering {
  AlbumTrackSummary summary;
  bool has_sample = false;
  std::map<std::string, std::int64_t> format_counts;
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> files;  // folder id and path, in track order
};

void finish(Gathering& album) {
  std::int64_t best = 0;
  for (const auto& [format, count] : album.format_counts) {
    // Ascending keys: the first of equal counts is the smallest, as the tie rule wants.
    if (count > best) {
      best = count;
      album.summary.format = format;
    }
  }
}

}  // namespace

std::string album_format_of_extension(const std::string& extension) {
  std::string trimmed = extension;
  trimmed.erase(0, trimmed.find_first_not_of(' '));
  trimmed.erase(trimmed.find_last_not_of(' ') + 1);
  if (trimmed.empty()) return {};
  std::string lower = ascii::lower(trimmed);
  if (lower == "aif" || lower == "aifc") lower = "aiff";
  for (char& c : lower) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return lower;
}

Result<std::map<std::int64_t, AlbumTrackSummary>> album_track_summaries(sqlite::Database& db,
                                                                        const std::vector<std::int64_t>& album_ids) {
  std::map<std::int64_t, Gathering> gathered;
  std::set<std::int64_t> folder_ids;
  auto with_skips = local::album_track_file_rows::unresolved_scan_skips_exist(db);
  if (!with_skips) return std::move(with_skips).error();
  for (std::size_t at = 0; at < album_ids.size(); at += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, album_ids.size() - at);
    auto rows = local::album_track_file_rows::read_album_track_files(
        db, std::span<const std::int64_t>(album_ids).subspan(at, count), *with_skips);
    if (!rows) return std::move(rows).error();
    Gathering* album = nullptr;
    std::int64_t album_id = 0;
    for (AlbumTrackFileRow& row : *rows) {
      const std::int64_t row_album = row.album_id;
      const std::int64_t duration = row.duration_ms;
      const std::optional<std::int64_t> bit_depth = row.bit_depth;
      const std::optional<std::int64_t> sample_rate = row.sample_rate;
      std::optional<std::string> path = std::move(row.absolute_path);
      const std::optional<std::string> extension = std::move(row.extension);
      const std::optional<std::int64_t> folder = row.folder_id;
      // Rows come album by album, in track id order, so the membership paths keep the tracks' order.
      if (album == nullptr || row_album != album_id) {
        album_id = row_album;
        album = &gathered[album_id];
      }
      AlbumTrackSummary& summary = album->summary;
      summary.total_duration += duration;
      if (bit_depth && (!summary.bit_depth || *bit_depth > *summary.bit_depth)) summary.bit_depth = bit_depth;
      if (sample_rate && (!summary.sample_rate || *sample_rate > *summary.sample_rate)) summary.sample_rate = sample_rate;
      if (!row.has_file) continue;
      if (path && (!album->has_sample || *path < summary.sample_file_path)) {
        summary.sample_file_path = *path;
        album->has_sample = true;
      }
      if (extension) {
        if (std::string format = album_format_of_extension(*extension); !format.empty()) ++album->format_counts[format];
      }
      if (folder) folder_ids.insert(*folder);
      album->files.emplace_back(folder, path ? std::move(*path) : std::string());
      if (row.needs_attention) summary.needs_attention = true;
    }
  }
  auto folders = folder_paths(db, folder_ids);
  if (!folders) return std::move(folders).error();
  std::map<std::int64_t, AlbumTrackSummary> summaries;
  for (auto& [id, album] : gathered) {
    album.summary.membership_paths.reserve(album.files.size() + 1);
    for (auto& [folder_id, path] : album.files) {
      if (folder_id) append_unique(album.summary.membership_paths, folders->at(*folder_id));
      append_unique(album.summary.membership_paths, std::move(path));
    }
    finish(album);
    summaries.emplace(id, std::move(album.summary));
  }
  return summaries;
}

}  // namespace corvane::local_library::commands
