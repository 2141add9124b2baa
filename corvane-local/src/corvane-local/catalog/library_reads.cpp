// Folders, the simple catalogue reads and the pending read-tags queries of the facade.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "corvane-local/clock_text.hpp"
#include "common/ascii.hpp"
#include "common/network_volume.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/catalog/rows_by_id.hpp"
#include "corvane-local/scanner/resolve_path.hpp"

namespace corvane::local {
namespace {

using tracing::Level;

constexpr std::string_view kLibraryReadsLibraryTarget = "corvane_local::library";

constexpr std::string_view kFileColumns =
    "SELECT id, folder_id, absolute_path, relative_path, file_name, extension, "
    "size_bytes, modified_at, content_hash, status, last_scanned_at, "
    "error_message, created_at, updated_at ";
constexpr std::string_view kAlbumColumns =
    "SELECT albums.id, albums.title, albums.sort_title, albums.album_artist_id, "
    "artists.name, albums.year, albums.date, albums.disc_count, "
    "albums.track_count, albums.artwork_id ";
constexpr std::string_view kTrackColumns =
    "SELECT tracks.id, tracks.file_id, tracks.title, tracks.sort_title, tracks.album_id, "
    "albums.title, tracks.track_number, tracks.track_total, tracks.disc_number, "
    "tracks.disc_total, tracks.duration_ms, tracks.sample_rate, tracks.bit_depth, "
    "tracks.channels, tracks.codec, tracks.container, tracks.is_dsd, tracks.dsd_rate, "
    "tracks.year, tracks.date, tracks.status ";
constexpr std::string_view kFolderColumns =
    "SELECT id, path, label, enabled, created_at, updated_at ";
constexpr std::string_view kScanRunColumns =
    "SELECT id, folder_id, started_at, finished_at, status, files_found, files_added, "
    "files_updated, files_skipped, files_failed, files_removed, dirs_skipped ";

Result<model::Folder> folder_from_row(const sqlite::Statement& s) {
  model::Folder f;
  if (auto read = s.read_all_checked(f.id, f.path, f.label, f.enabled, f.created_at, f.updated_at);
      !read) {
    return std::move(read).error();
  }
  return f;
}

Result<model::LibraryFile> file_from_row(const sqlite::Statement& s) {
  model::LibraryFile f;
  if (auto read = s.read_all_checked(f.id, f.folder_id, f.absolute_path, f.relative_path, f.file_name,
                                     f.extension, f.size_bytes, f.modified_at, f.content_hash,
                                     f.status, f.last_scanned_at, f.error_message, f.created_at,
                                     f.updated_at);
      !read) {
    return std::move(read).error();
  }
  return f;
}

Result<model::AlbumSummary> album_from_row(const sqlite::Statement& s) {
  model::AlbumSummary a;
  if (auto read = s.read_all_checked(a.id, a.title, a.sort_title, a.album_artist_id,
                                     a.album_artist_name, a.year, a.date, a.disc_count,
                                     a.track_count, a.artwork_id);
      !read) {
    return std::move(read).error();
  }
  if (a.artwork_id) a.artwork_url = "/artwork/" + std::to_string(*a.artwork_id);
  return a;
}

Result<model::TrackSummary> track_from_row(const sqlite::Statement& s) {
  model::TrackSummary t;
  if (auto read = s.read_all_checked(t.id, t.file_id, t.title, t.sort_title, t.album_id,
                                     t.album_title, t.track_number, t.track_total, t.disc_number,
                                     t.disc_total, t.duration_ms, t.sample_rate, t.bit_depth,
                                     t.channels, t.codec, t.container, t.is_dsd, t.dsd_rate, t.year,
                                     t.date, t.status);
      !read) {
    return std::move(read).error();
  }
  return t;
}

Result<model::ArtistSummary> artist_from_row(const sqlite::Statement& s) {
  model::ArtistSummary a;
  if (auto read = s.read_all_checked(a.id, a.name, a.sort_name); !read) return std::move(read).error();
  return a;
}

Result<model::ScanRun> scan_run_from_row(const sqlite::Statement& s) {
  model::ScanRun r;
  if (auto read = s.read_all_checked(r.id, r.folder_id, r.started_at, r.finished_at, r.status,
                                     r.files_found, r.files_added, r.files_updated, r.files_skipped,
                                     r.files_failed, r.files_removed, r.dirs_skipped);
      !read) {
    return std::move(read).error();
  }
  return r;
}

// Prepares `sql`, binds `args` and reads every row with `reader`.
template <typename Row, typename Reader, typename... Args>
Result<std::vector<Row>> query_rows(sqlite::Database& db, std::string_view sql_text, Reader reader,
                                    const Args&... args) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(args...); !bound) return std::move(bound).error();
  return sql::collect<Row>(*statement, reader);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool can_examine(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// ---- folders --------------------------------------------------------------------------------

Result<model::Folder> LocalLibrary::add_folder(const std::filesystem::path& path,
                                               std::optional<std::string> label) const {
  auto stored = scanner::resolve_scan_absolute_path(path);
  if (!stored) return std::move(stored).error();
  const std::string now = catalogue_now_text();
  std::int64_t id = 0;
  {
    DbConnectionGuard db = connection();
    auto inserted = db->execute(
        "INSERT INTO folders(path, label, enabled, created_at, updated_at) "
        "VALUES (?1, ?2, 1, ?3, ?3) "
        "ON CONFLICT(path) DO UPDATE SET "
        "label = excluded.label, "
        "enabled = 1, "
        "updated_at = excluded.updated_at",
        *stored, label, now);
    if (!inserted) return std::move(inserted).error();
    auto found = db->query_one<std::int64_t>("SELECT id FROM folders WHERE path = ?1", *stored);
    if (!found) return std::move(found).error();
    id = *found;
  }
  return folder_by_id(id);
}

Result<model::Folder> LocalLibrary::folder_by_id(std::int64_t id) const {
  auto db = read_connection();
  auto rows = query_rows<model::Folder>(*db, std::string(kFolderColumns) + "FROM folders WHERE id = ?1",
                                        folder_from_row, id);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return std::move(rows->front());
}

Result<std::vector<model::Folder>> LocalLibrary::list_folders() const {
  auto db = read_connection();
  return query_rows<model::Folder>(*db, std::string(kFolderColumns) + "FROM folders ORDER BY path",
                                   folder_from_row);
}

Result<std::optional<std::string>> LocalLibrary::folder_path_for_id(std::int64_t id) const {
  auto db = read_connection();
  return db->query_optional<std::string>("SELECT path FROM folders WHERE id = ?1", id);
}

Result<std::uint32_t> LocalLibrary::enable_folders_with_present_paths() const {
  auto folders = list_folders();
  if (!folders) return std::move(folders).error();
  DbConnectionGuard db = connection();
  const std::string now = catalogue_now_text();
  std::uint32_t count = 0;
  for (const auto& folder : *folders) {
    if (folder.enabled) continue;
    // Stored paths are exact on this platform: blanks and backslashes are part of the name.
    if (!is_directory(folder.path)) continue;
    auto updated = db->execute("UPDATE folders SET enabled = 1, updated_at = ?2 WHERE id = ?1",
                               folder.id, now);
    if (!updated) return std::move(updated).error();
    tracing::emit(Level::Info, kLibraryReadsLibraryTarget, "re-enabled local-core folder — path available again",
                  {{"folder_id", folder.id}, {"path", folder.path}});
    ++count;
  }
  return count;
}

Result<std::uint32_t> LocalLibrary::disable_folders_with_missing_paths() const {
  auto folders = list_folders();
  if (!folders) return std::move(folders).error();
  DbConnectionGuard db = connection();
  const std::string now = catalogue_now_text();
  std::uint32_t count = 0;
  for (const auto& folder : *folders) {
    if (!folder.enabled) continue;
    // A share that lists nothing for the moment is no reason to disable its folders, and a
    // dead one must not block the start-up: folders on network volumes are left as they are.
    if (network_volume::is_network_volume_path(folder.path)) continue;
    if (can_examine(folder.path)) continue;
    auto updated = db->execute("UPDATE folders SET enabled = 0, updated_at = ?2 WHERE id = ?1",
                               folder.id, now);
    if (!updated) return std::move(updated).error();
    tracing::emit(Level::Warn, kLibraryReadsLibraryTarget, "disabled local-core folder — path missing at startup",
                  {{"folder_id", folder.id}, {"path", folder.path}});
    ++count;
  }
  return count;
}

// ---- pages and scan runs ----------------------------------------------------------------------

Result<std::vector<model::LibraryFile>> LocalLibrary::list_files(std::uint32_t limit,
                                                                 std::uint32_t offset) const {
  auto db = read_connection();
  return query_rows<model::LibraryFile>(
      *db, std::string(kFileColumns) + "FROM files ORDER BY id LIMIT ?1 OFFSET ?2", file_from_row,
      limit, offset);
}

namespace {

// Rows by id, a bounded number of ids per statement; ids that match no row are left out.
template <typename Row, typename Reader>
Result<std::vector<Row>> rows_with_ids(sqlite::Database& db, std::string_view select_from,
                                       std::string_view id_column, Reader reader,
                                       const std::vector<std::int64_t>& ids) {
  constexpr std::size_t kIdsPerStatement = 500;
  std::vector<Row> rows;
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const std::vector<std::int64_t> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement)));
    auto statement = db.prepare(std::string(select_from) + "WHERE " + std::string(id_column) +
                                " IN (" + sql::placeholders(chunk.size()) + ")");
    if (!statement) return std::move(statement).error();
    if (auto bound = sql::bind_ids(*statement, 0, chunk); !bound) return std::move(bound).error();
    auto found = sql::collect<Row>(*statement, reader);
    if (!found) return std::move(found).error();
    std::move(found->begin(), found->end(), std::back_inserter(rows));
  }
  return rows;
}

}  // namespace

Result<std::vector<model::LibraryFile>> files_with_ids(const LocalLibrary& engine,
                                                       const std::vector<std::int64_t>& ids) {
  auto db = engine.read_connection();
  return rows_with_ids<model::LibraryFile>(*db, std::string(kFileColumns) + "FROM files ", "id",
                                           file_from_row, ids);
}

Result<std::vector<model::AlbumSummary>> albums_with_ids(const LocalLibrary& engine,
                                                         const std::vector<std::int64_t>& ids) {
  auto db = engine.read_connection();
  return rows_with_ids<model::AlbumSummary>(
      *db,
      std::string(kAlbumColumns) +
          "FROM albums LEFT JOIN artists ON artists.id = albums.album_artist_id ",
      "albums.id", album_from_row, ids);
}

Result<std::vector<model::AlbumSummary>> LocalLibrary::list_albums(std::uint32_t limit,
                                                                   std::uint32_t offset) const {
  auto db = read_connection();
  return query_rows<model::AlbumSummary>(
      *db,
      std::string(kAlbumColumns) +
          "FROM albums LEFT JOIN artists ON artists.id = albums.album_artist_id "
          "ORDER BY albums.sort_title LIMIT ?1 OFFSET ?2",
      album_from_row, limit, offset);
}

Result<std::optional<model::ScanRun>> LocalLibrary::latest_scan_run(
    std::optional<std::int64_t> id) const {
  auto db = read_connection();
  auto rows = id ? query_rows<model::ScanRun>(
                       *db, std::string(kScanRunColumns) + "FROM scan_runs WHERE id = ?1",
                       scan_run_from_row, *id)
                 : query_rows<model::ScanRun>(
                       *db, std::string(kScanRunColumns) + "FROM scan_runs ORDER BY id DESC LIMIT 1",
                       scan_run_from_row);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<model::ScanRun>();
  return std::optional<model::ScanRun>(std::move(rows->front()));
}

Result<std::optional<model::ScanRun>> LocalLibrary::latest_scan_run_for_folder(
    std::int64_t folder_id) const {
  auto db = read_connection();
  auto rows = query_rows<model::ScanRun>(
      *db,
      std::string(kScanRunColumns) +
          "FROM scan_runs WHERE folder_id = ?1 AND finished_at IS NOT NULL "
          "ORDER BY id DESC LIMIT 1",
      scan_run_from_row, folder_id);
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<model::ScanRun>();
  return std::optional<model::ScanRun>(std::move(rows->front()));
}

Result<std::vector<std::int64_t>> LocalLibrary::album_ids_for_folder_ids(
    const std::vector<std::int64_t>& folder_ids) const {
  if (folder_ids.empty()) return std::vector<std::int64_t>();
  auto db = read_connection();
  auto statement = db->prepare(
      "SELECT DISTINCT t.album_id FROM tracks t INNER JOIN files f ON f.id = t.file_id "
      "WHERE f.folder_id IN (" +
      sql::placeholders(folder_ids.size(), ", ") +
      ") AND t.album_id IS NOT NULL AND t.status = 'present' ORDER BY t.album_id");
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) return std::move(bound).error();
  return sql::collect<std::int64_t>(*statement, [](const sqlite::Statement& s) {
    return s.read<std::int64_t>(0);
  });
}

// ---- search -----------------------------------------------------------------------------------

Result<model::SearchResults> LocalLibrary::search(std::string_view query,
                                                  std::uint32_t limit) const {
  limit = std::min<std::uint32_t>(limit, 50);
  const std::string trimmed(ascii::trim(query, ascii::kBlankAndLineBreaks));
  model::SearchResults results;
  if (trimmed.empty()) return results;
  auto db = read_connection();
  auto tracks = query_rows<model::TrackSummary>(
      *db,
      std::string(kTrackColumns) +
          "FROM tracks_fts JOIN tracks ON tracks.id = tracks_fts.rowid "
          "LEFT JOIN albums ON albums.id = tracks.album_id "
          "WHERE tracks_fts MATCH ?1 ORDER BY bm25(tracks_fts) LIMIT ?2",
      track_from_row, trimmed, limit);
  if (!tracks) return std::move(tracks).error();
  auto albums = query_rows<model::AlbumSummary>(
      *db,
      std::string(kAlbumColumns) +
          "FROM albums_fts JOIN albums ON albums.id = albums_fts.rowid "
          "LEFT JOIN artists ON artists.id = albums.album_artist_id "
          "WHERE albums_fts MATCH ?1 ORDER BY bm25(albums_fts) LIMIT ?2",
      album_from_row, trimmed, limit);
  if (!albums) return std::move(albums).error();
  auto artists = query_rows<model::ArtistSummary>(
      *db,
      "SELECT artists.id, artists.name, artists.sort_name "
      "FROM artists_fts JOIN artists ON artists.id = artists_fts.rowid "
      "WHERE artists_fts MATCH ?1 ORDER BY bm25(artists_fts) LIMIT ?2",
      artist_from_row, trimmed, limit);
  if (!artists) return std::move(artists).error();
  results.tracks = std::move(*tracks);
  results.albums = std::move(*albums);
  results.artists = std::move(*artists);
  return results;
}

Result<model::SearchResults> LocalLibrary::ranked_search(std::string_view query,
                                                         std::uint32_t limit,
                                                         bool include_missing) const {
  auto results = search(query, limit);
  if (!results || include_missing) return results;
  std::erase_if(results->tracks, [](const model::TrackSummary& t) { return t.status == "missing"; });
  return results;
}

// ---- pending read-tags work -------------------------------------------------------------------

Result<std::vector<std::int64_t>> LocalLibrary::pending_read_tags_folder_ids() const {
  auto db = read_connection();
  auto statement = db->prepare(
      "SELECT DISTINCT folder_id FROM scan_jobs WHERE job_type = 'read_tags' "
      "AND (status = 'pending' OR status = 'running') AND folder_id IS NOT NULL ORDER BY folder_id");
  if (!statement) return std::move(statement).error();
  return sql::collect<std::int64_t>(*statement, [](const sqlite::Statement& s) {
    return s.read<std::int64_t>(0);
  });
}

Result<std::int64_t> LocalLibrary::pending_read_tags_file_count_for_folder_ids(
    const std::vector<std::int64_t>& folder_ids) const {
  if (folder_ids.empty()) return std::int64_t{0};
  auto db = read_connection();
  auto statement = db->prepare(
      "SELECT COUNT(DISTINCT file_id) FROM scan_jobs WHERE folder_id IN (" +
      sql::placeholders(folder_ids.size()) +
      ") AND job_type = 'read_tags' AND (status = 'pending' OR status = 'running') "
      "AND file_id IS NOT NULL");
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  return statement->read<std::int64_t>(0);
}

Result<std::uint32_t> LocalLibrary::enqueue_stranded_read_tags_recovery(
    std::int64_t folder_id) const {
  DbConnectionGuard db = connection();
  struct Stranded {
    std::int64_t id;
    std::string path;
  };
  auto stranded = query_rows<Stranded>(
      *db,
      "SELECT f.id, f.absolute_path FROM files f WHERE f.folder_id = ?1 "
      "AND f.status = 'present' "
      "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
      "AND NOT EXISTS (SELECT 1 FROM staged_tags st WHERE st.file_id = f.id) "
      "AND NOT EXISTS (SELECT 1 FROM scan_jobs sj WHERE sj.file_id = f.id "
      "AND sj.job_type = 'read_tags' AND sj.status IN ('pending', 'running'))",
      [](const sqlite::Statement& s) -> Result<Stranded> {
        Stranded row{};
        if (auto read = s.read_all_checked(row.id, row.path); !read) return std::move(read).error();
        return row;
      },
      folder_id);
  if (!stranded) return std::move(stranded).error();
  if (stranded->empty()) return std::uint32_t{0};
  const std::string now = catalogue_now_text();
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::move(transaction).error();
  std::uint32_t count = 0;
  for (const auto& file : *stranded) {
    auto inserted = db->execute(
        "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4) ON CONFLICT DO NOTHING",
        folder_id, file.id, file.path, now);
    if (!inserted) return std::move(inserted).error();
    if (*inserted > 0 && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
  return count;
}

}  // namespace corvane::local
