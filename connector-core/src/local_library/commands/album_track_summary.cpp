#include "local_library/commands/album_track_summary.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::size_t kIdsPerStatement = 500;

// Ordered by album and track id, so that the membership paths keep the tracks' order. The
// scan-skip test costs two index probes a file, so it is asked only while unresolved skips exist.
std::string summary_sql(std::size_t count, bool with_skips) {
  std::string ids;
  for (std::size_t i = 0; i < count; ++i) ids += i == 0 ? "?" : ",?";
  const char* skipped =
      with_skips ? "EXISTS (SELECT 1 FROM scan_skips ss WHERE ss.resolved_at IS NULL AND ss.file_path = f.absolute_path)\n"
                   "OR EXISTS (SELECT 1 FROM scan_skips ss WHERE ss.resolved_at IS NULL AND ss.file_path = f.path_key)"
                 : "0";
  return std::string("SELECT t.album_id, COALESCE(t.duration_ms, 0), t.bit_depth, t.sample_rate, f.id IS NOT NULL,\n"
                     "f.absolute_path, f.extension, f.folder_id, COALESCE(f.status IN ('missing', 'error'), 0),\n") +
         skipped +
         "\nFROM tracks t LEFT JOIN files f ON f.id = t.file_id\n"
         "WHERE t.album_id IN (" + ids + ")\n"
         "ORDER BY t.album_id, t.id";
}

Result<bool> unresolved_scan_skips_exist(sqlite::Database& db) {
  return db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL)");
}

// The paths of these folders; a folder id without a row reads as the empty path.
Result<std::map<std::int64_t, std::string>> folder_paths(sqlite::Database& db, const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, std::string> paths;
  for (const std::int64_t id : ids) {
    auto path = db.query_optional<std::string>("SELECT COALESCE(path, '') FROM folders WHERE id = ?1", id);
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

// Checked reads of one row, each column's type looked up once; the first failure is kept, with
// the text of the wrapper's own checked read.
class ColumnReader {
 public:
  explicit ColumnReader(const sqlite::Statement& statement) : statement_(statement) {}
  std::int64_t integer(int column) {
    auto value = optional_integer(column);
    if (!value && error_.empty()) fail(statement_.read<std::int64_t>(column));
    return value.value_or(0);
  }
  std::optional<std::int64_t> optional_integer(int column) {
    if (!error_.empty()) return std::nullopt;
    const sqlite::ColumnType type = statement_.column_type(column);
    if (type == sqlite::ColumnType::Integer) return statement_.get_int64(column);
    if (type != sqlite::ColumnType::Null) fail(statement_.read<std::int64_t>(column));
    return std::nullopt;
  }
  std::optional<std::string> optional_text(int column) {
    if (!error_.empty()) return std::nullopt;
    const sqlite::ColumnType type = statement_.column_type(column);
    if (type == sqlite::ColumnType::Text) return statement_.get_text(column);
    if (type != sqlite::ColumnType::Null) fail(statement_.read<std::string>(column));
    return std::nullopt;
  }
  const std::string& error() const { return error_; }

 private:
  template <typename T>
  void fail(const Result<T>& mismatched) {
    error_ = mismatched ? std::string("unexpected column type") : mismatched.error().message;
  }

  const sqlite::Statement& statement_;
  std::string error_;
};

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
  auto with_skips = unresolved_scan_skips_exist(db);
  if (!with_skips) return std::move(with_skips).error();
  for (std::size_t at = 0; at < album_ids.size(); at += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, album_ids.size() - at);
    auto statement = db.prepare(summary_sql(count, *with_skips));
    if (!statement) return std::move(statement).error();
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), album_ids[at + i]); !bound) return std::move(bound).error();
    }
    Gathering* album = nullptr;
    std::int64_t album_id = 0;
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      ColumnReader read(*statement);
      const std::int64_t row_album = read.integer(0);
      const std::int64_t duration = read.integer(1);
      const std::optional<std::int64_t> bit_depth = read.optional_integer(2);
      const std::optional<std::int64_t> sample_rate = read.optional_integer(3);
      std::optional<std::string> path = read.optional_text(5);
      const std::optional<std::string> extension = read.optional_text(6);
      const std::optional<std::int64_t> folder = read.optional_integer(7);
      if (!read.error().empty()) return Error(read.error());
      // Rows come album by album.
      if (album == nullptr || row_album != album_id) {
        album_id = row_album;
        album = &gathered[album_id];
      }
      AlbumTrackSummary& summary = album->summary;
      summary.total_duration += duration;
      if (bit_depth && (!summary.bit_depth || *bit_depth > *summary.bit_depth)) summary.bit_depth = bit_depth;
      if (sample_rate && (!summary.sample_rate || *sample_rate > *summary.sample_rate)) summary.sample_rate = sample_rate;
      if (statement->get_int64(4) == 0) continue;  // a track without a file
      if (path && (!album->has_sample || *path < summary.sample_file_path)) {
        summary.sample_file_path = *path;
        album->has_sample = true;
      }
      if (extension) {
        if (std::string format = album_format_of_extension(*extension); !format.empty()) ++album->format_counts[format];
      }
      if (folder) folder_ids.insert(*folder);
      album->files.emplace_back(folder, path ? std::move(*path) : std::string());
      if (statement->get_int64(8) != 0 || statement->get_int64(9) != 0) summary.needs_attention = true;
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
