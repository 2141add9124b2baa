#include "corvane-local/scanner/file_catalog.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner {
namespace {

Result<bool> flag(Result<std::int64_t> value) {
  if (!value.ok()) return std::move(value).error();
  return *value != 0;
}

// The tests of a file, each read by a function of its own and all together by
// unchanged_file_checks; ?1 is the file's id, ?2 its path and ?3 its lowered extension.
constexpr std::string_view kUnresolvedSkip =
    "EXISTS( SELECT 1 FROM scan_skips WHERE resolved_at IS NULL AND file_path = ?2 "
    "AND reason_code NOT IN ('tag_parse_parked') )";

constexpr std::string_view kSkeleton =
    "CASE "
    "WHEN EXISTS(SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS(SELECT 1 FROM tracks WHERE file_id = ?1) THEN 1 "
    "WHEN EXISTS( "
    "SELECT 1 "
    "FROM tracks t "
    "WHERE t.file_id = ?1 "
    "AND (t.title IS NULL OR t.title = '') "
    "AND NOT EXISTS ( "
    "SELECT 1 "
    "FROM track_artists ta "
    "INNER JOIN artists a ON a.id = ta.artist_id "
    "WHERE ta.track_id = t.id "
    "AND a.name IS NOT NULL "
    "AND TRIM(a.name) != '' "
    ") "
    ") THEN 1 "
    "ELSE 0 "
    "END";

// A query of its own (no row for an unknown file), or a subquery in parentheses.
constexpr std::string_view kNeedsArtwork =
    "SELECT COALESCE( "
    "tracks.album_id IS NOT NULL AND albums.artwork_id IS NULL, "
    "0 "
    ") "
    "FROM files "
    "LEFT JOIN tracks ON tracks.file_id = files.id "
    "LEFT JOIN albums ON albums.id = tracks.album_id "
    "WHERE files.id = ?1";

// From the file's album to its tracks' jobs: the other way round reads every open artwork job.
constexpr std::string_view kArtworkJobOpenForAlbum =
    "EXISTS( "
    "SELECT 1 "
    "FROM tracks t2 "
    "INNER JOIN tracks t ON t.album_id = t2.album_id "
    "WHERE t2.file_id = ?1 "
    "AND EXISTS(SELECT 1 FROM scan_jobs sj WHERE sj.file_id = t.file_id "
    "AND sj.job_type = 'extract_artwork' "
    "AND sj.status IN ('pending', 'running')) "
    ")";

constexpr std::string_view kNeedsHeal =
    "CASE "
    "WHEN ?3 = 'flac' AND EXISTS( "
    "SELECT 1 FROM tracks t "
    "WHERE t.file_id = ?1 "
    "AND t.status = 'present' "
    "AND COALESCE(t.duration_ms, 0) = 0 "
    ") THEN 1 "
    "ELSE 0 "
    "END";

constexpr std::string_view kLacksMembership =
    "CASE "
    "WHEN EXISTS(SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS(SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present') THEN 1 "
    "WHEN EXISTS( "
    "SELECT 1 FROM tracks t "
    "LEFT JOIN albums a ON a.id = t.album_id "
    "WHERE t.file_id = ?1 AND t.status = 'present' "
    "AND (t.album_id IS NULL OR a.id IS NULL OR a.status <> 'present') "
    ") THEN 1 "
    "ELSE 0 "
    "END";

std::string select_of(std::string_view expression) { return "SELECT " + std::string(expression); }

Result<bool> file_flag(sqlite::Database& db, const std::string& sql, std::int64_t file_id) {
  return flag(db.query_one<std::int64_t>(sql, file_id));
}

}  // namespace

namespace {

// The same tests as above, answered from one read of the file's track (a file has at most one)
// and of that track's album, instead of each test seeking them again.
const std::string& follow_up_sql() {
  // The tests are asked in this order and the first that holds answers: a CASE stops there.
  static const std::string sql =
      "SELECT CASE "
      "WHEN " + std::string(kUnresolvedSkip) + " THEN 1 "
      "WHEN CASE "
      "WHEN st.file_id IS NOT NULL THEN 0 "
      "WHEN t.id IS NULL THEN 1 "
      "WHEN (t.title IS NULL OR t.title = '') AND NOT EXISTS( "
      "SELECT 1 FROM track_artists ta INNER JOIN artists a ON a.id = ta.artist_id "
      "WHERE ta.track_id = t.id AND a.name IS NOT NULL AND TRIM(a.name) != '') THEN 1 "
      "ELSE 0 END THEN 2 "
      "WHEN t.album_id IS NOT NULL AND al.artwork_id IS NULL AND EXISTS(SELECT 1 FROM files WHERE id = ?1) "
      // The job's status is compared in the index row ("+"): a seek per listed status would
      // build a table of the list on every run.
      "THEN 3 + EXISTS( "
      "SELECT 1 FROM tracks mate "
      "WHERE mate.album_id = t.album_id "
      "AND EXISTS(SELECT 1 FROM scan_jobs sj WHERE sj.file_id = mate.file_id "
      "AND sj.job_type = 'extract_artwork' "
      "AND +sj.status IN ('pending', 'running'))) "
      "WHEN ?3 = 'flac' AND t.status = 'present' AND COALESCE(t.duration_ms, 0) = 0 THEN 5 "
      "WHEN CASE "
      "WHEN st.file_id IS NOT NULL THEN 0 "
      "WHEN t.id IS NULL OR t.status IS NOT 'present' THEN 1 "
      "WHEN t.album_id IS NULL OR al.id IS NULL OR al.status <> 'present' THEN 1 "
      "ELSE 0 END THEN 6 "
      "ELSE 0 END "
      "FROM (SELECT 1) "
      "LEFT JOIN staged_tags st ON st.file_id = ?1 "
      "LEFT JOIN tracks t ON t.file_id = ?1 "
      "LEFT JOIN albums al ON al.id = t.album_id";
  return sql;
}

// A row whose key matches comes first (lowest id), else the row of that path: two index probes
// instead of one statement that sorts its matches.
const std::string kFindByKey =
    "SELECT id, size_bytes, modified_at, status FROM files WHERE path_key = ?1 ORDER BY id LIMIT 1";
const std::string kFindByPath =
    "SELECT id, size_bytes, modified_at, status FROM files WHERE absolute_path = ?1 ORDER BY id LIMIT 1";

// The row matched by key with its follow-up answer: follow_up_sql for that row, ?2 and ?3 as
// there.
const std::string& find_by_key_with_follow_up_sql() {
  static const std::string sql = [] {
    std::string follow_up = follow_up_sql();
    for (std::size_t at = follow_up.find("?1"); at != std::string::npos; at = follow_up.find("?1", at)) {
      follow_up.replace(at, 2, "f.id");
    }
    return "SELECT f.id, f.size_bytes, f.modified_at, f.status, (" + follow_up +
           ") FROM files f WHERE f.path_key = ?1 ORDER BY f.id LIMIT 1";
  }();
  return sql;
}

// A held statement is reset when its read ends, however it ends, ready for the next file.
struct ResetWhenDone {
  sqlite::Statement& statement;
  ~ResetWhenDone() { (void)statement.reset(); }
};

UnchangedFileFollowUp follow_up_from(std::int64_t answer) {
  switch (answer) {
    case 1: return UnchangedFileFollowUp::UnresolvedSkip;
    case 2: return UnchangedFileFollowUp::SkeletonEntry;
    case 3: return UnchangedFileFollowUp::NeedsArtwork;
    case 4: return UnchangedFileFollowUp::NeedsArtworkJobOpen;
    case 5: return UnchangedFileFollowUp::NeedsMetadataHeal;
    case 6: return UnchangedFileFollowUp::LacksCatalogMembership;
    default: return UnchangedFileFollowUp::None;
  }
}

}  // namespace

Result<sqlite::Statement*> FileReadStatements::held(std::optional<sqlite::Statement>& slot,
                                                    const std::string& sql) {
  if (!slot) {
    auto prepared = db_.prepare(sql);
    if (!prepared.ok()) return std::move(prepared).error();
    slot.emplace(std::move(*prepared));
  }
  return &*slot;
}

namespace {

// The row a find statement stepped onto: id, size, modification time and status first.
ExistingFile existing_from(sqlite::Statement& read) {
  ExistingFile file;
  file.id = read.get_int64(0);
  file.size_bytes = read.get_int64(1);
  file.modified_at = read.get_text(2);
  file.status = read.get_text(3);
  return file;
}

}  // namespace

Result<std::optional<ExistingFile>> FileReadStatements::find_by(bool by_key, std::string_view value) {
  auto statement = held(by_key ? by_key_ : by_path_, by_key ? kFindByKey : kFindByPath);
  if (!statement.ok()) return std::move(statement).error();
  sqlite::Statement& read = **statement;
  if (auto bound = read.bind_all(value); !bound.ok()) return std::move(bound).error();
  const ResetWhenDone done{read};
  auto has_row = read.step();
  if (!has_row.ok()) return std::move(has_row).error();
  if (!*has_row) return std::optional<ExistingFile>();
  return std::optional<ExistingFile>(existing_from(read));
}

Result<std::optional<ExistingFile>> FileReadStatements::find_existing(std::string_view path_key,
                                                                      std::string_view absolute_path) {
  auto by_key = find_by(true, path_key);
  if (!by_key.ok() || *by_key) return by_key;
  return find_by(false, absolute_path);
}

Result<FileReadStatements::ExistingWithFollowUp> FileReadStatements::find_existing_with_follow_up(
    std::string_view path_key, std::string_view absolute_path, std::string_view extension) {
  ExistingWithFollowUp answer;
  {
    auto statement = held(by_key_with_follow_up_, find_by_key_with_follow_up_sql());
    if (!statement.ok()) return std::move(statement).error();
    sqlite::Statement& read = **statement;
    if (auto bound = read.bind_all(path_key, absolute_path, ascii::lower(extension)); !bound.ok()) {
      return std::move(bound).error();
    }
    const ResetWhenDone done{read};
    auto has_row = read.step();
    if (!has_row.ok()) return std::move(has_row).error();
    if (*has_row) {
      answer.existing = existing_from(read);
      answer.follow_up = follow_up_from(read.get_int64(4));
      return answer;
    }
  }
  // No row by key: the row of that path, if any, as find_existing gives it.
  auto existing = find_by(false, absolute_path);
  if (!existing.ok()) return std::move(existing).error();
  answer.existing = std::move(*existing);
  if (answer.existing) {
    auto follow_up_answer = follow_up(answer.existing->id, absolute_path, extension);
    if (!follow_up_answer.ok()) return std::move(follow_up_answer).error();
    answer.follow_up = *follow_up_answer;
  }
  return answer;
}

Result<UnchangedFileFollowUp> FileReadStatements::follow_up(std::int64_t file_id, std::string_view absolute_path,
                                                            std::string_view extension) {
  auto statement = held(follow_up_, follow_up_sql());
  if (!statement.ok()) return std::move(statement).error();
  sqlite::Statement& read = **statement;
  if (auto bound = read.bind_all(file_id, absolute_path, ascii::lower(extension)); !bound.ok()) {
    return std::move(bound).error();
  }
  const ResetWhenDone done{read};
  auto has_row = read.step();
  if (!has_row.ok()) return std::move(has_row).error();
  if (!*has_row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  return follow_up_from(read.get_int64(0));
}

Result<UnchangedFileFollowUp> unchanged_file_follow_up(sqlite::Database& db, std::int64_t file_id,
                                                      std::string_view absolute_path,
                                                      std::string_view extension) {
  return FileReadStatements(db).follow_up(file_id, absolute_path, extension);
}

Result<std::optional<ExistingFile>> find_existing_file(sqlite::Database& db,
                                                       std::string_view path_key,
                                                       std::string_view absolute_path) {
  return FileReadStatements(db).find_existing(path_key, absolute_path);
}

Result<bool> file_needs_metadata_heal(sqlite::Database& db, std::int64_t file_id,
                                      std::string_view extension) {
  static const std::string sql = select_of(kNeedsHeal);
  return flag(db.query_one<std::int64_t>(sql, file_id, std::string_view(), ascii::lower(extension)));
}

Result<bool> file_needs_artwork_extract(sqlite::Database& db, std::int64_t file_id) {
  return file_flag(db, std::string(kNeedsArtwork), file_id);
}

Result<bool> file_lacks_catalog_membership(sqlite::Database& db, std::int64_t file_id) {
  static const std::string sql = select_of(kLacksMembership);
  return file_flag(db, sql, file_id);
}

Status apply_relink_update(sqlite::Database& db, const RelinkUpdate& update) {
  const std::string path_key = paths::canonical_path_key(update.absolute_path);
  auto files = db.execute(
      "UPDATE files "
      "SET folder_id = ?2, absolute_path = ?3, path_key = ?4, relative_path = ?5, file_name = ?6, "
      "extension = ?7, size_bytes = ?8, modified_at = ?9, status = 'present', "
      "last_scanned_at = ?10, error_message = NULL, updated_at = ?10 "
      "WHERE id = ?1",
      update.file_id, update.folder_id, update.absolute_path, path_key, update.relative_path,
      update.file_name, update.extension, update.size_bytes, update.modified_at, update.timestamp);
  if (!files.ok()) return std::move(files).error();
  auto tracks =
      db.execute("UPDATE tracks SET status = 'present', updated_at = ?2 WHERE file_id = ?1",
                 update.file_id, update.timestamp);
  if (!tracks.ok()) return std::move(tracks).error();
  return {};
}

Result<bool> file_is_skeleton_entry(sqlite::Database& db, std::int64_t file_id) {
  static const std::string sql = select_of(kSkeleton);
  return file_flag(db, sql, file_id);
}

Result<std::unordered_set<std::string>> load_present_path_keys_for_folder(
    const LocalLibrary& library, std::int64_t folder_id) {
  auto reader = library.read_connection();
  auto statement = reader->prepare(
      "SELECT COALESCE(NULLIF(path_key, ''), absolute_path) "
      "FROM files WHERE folder_id = ?1 AND status = 'present'");
  if (!statement.ok()) return std::move(statement).error();
  if (auto bound = statement->bind_all(folder_id); !bound.ok()) return std::move(bound).error();
  std::unordered_set<std::string> keys;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row.ok()) return std::move(has_row).error();
    if (!*has_row) break;
    auto key = statement->read<std::string>(0);
    if (!key.ok()) return std::move(key).error();
    keys.insert(std::move(*key));
  }
  return keys;
}

// A file that already has a read-tags job waiting keeps that one: at most one job per file and
// kind waits (the catalogue enforces it).
Status enqueue_read_tags(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                         std::string_view file_path) {
  return enqueue_read_tags(db, folder_id, {ReadTagsFile{file_id, file_path}}, catalogue_now_text());
}

Status enqueue_read_tags(sqlite::Database& db, std::int64_t folder_id,
                         const std::vector<ReadTagsFile>& files, std::string_view now) {
  if (files.empty()) return {};
  // ?1 folder, ?2 now, then each file's id and path.
  std::string sql =
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
      "updated_at) VALUES ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t first = 3 + 2 * i;
    if (i != 0) sql += ", ";
    sql += "(?1, ?" + std::to_string(first) + ", ?" + std::to_string(first + 1) +
           ", 'read_tags', 'pending', ?2, ?2)";
  }
  sql += " ON CONFLICT DO NOTHING";
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  Status bound = statement->bind(1, folder_id);
  if (bound) bound = statement->bind(2, now);
  for (std::size_t i = 0; i < files.size() && bound; ++i) {
    const int first = 3 + 2 * static_cast<int>(i);
    bound = statement->bind(first, files[i].file_id);
    if (bound) bound = statement->bind(first + 1, files[i].file_path);
  }
  if (!bound) return bound;
  return statement->run();
}

Status enqueue_read_tags_force(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                               std::string_view file_path) {
  auto deleted =
      db.execute("DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'", file_id);
  if (!deleted.ok()) return std::move(deleted).error();
  return enqueue_read_tags(db, folder_id, file_id, file_path);
}

Status enqueue_extract_artwork(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                               std::string_view file_path, std::string_view now) {
  static const std::string sql = select_of(kArtworkJobOpenForAlbum);
  auto open_for_album = file_flag(db, sql, file_id);
  if (!open_for_album.ok()) return std::move(open_for_album).error();
  if (*open_for_album) return {};
  return insert_extract_artwork_job(db, folder_id, file_id, file_path, now);
}

Status insert_extract_artwork_job(sqlite::Database& db, std::int64_t folder_id, std::int64_t file_id,
                                  std::string_view file_path, std::string_view now) {
  auto inserted = db.execute(
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
      "updated_at) "
      "VALUES (?1, ?2, ?3, 'extract_artwork', 'pending', ?4, ?4) ON CONFLICT DO NOTHING",
      folder_id, file_id, file_path, now);
  if (!inserted.ok()) return std::move(inserted).error();
  return {};
}

namespace format {

Result<std::int64_t> backfill_aiff_extensions(sqlite::Database& db) {
  const std::string now = catalogue_now_text();
  auto changed = db.execute(
      "UPDATE files "
      "SET extension = 'aiff', updated_at = ?1 "
      "WHERE LOWER(TRIM(extension)) IN ('aif', 'aifc')",
      now);
  if (!changed.ok() || *changed == 0) return changed;
  auto tracks = db.execute(
      "UPDATE tracks "
      "SET container = 'aiff', codec = 'aiff', updated_at = ?1 "
      "WHERE file_id IN (SELECT id FROM files WHERE extension = 'aiff') "
      "AND ( "
      "LOWER(TRIM(COALESCE(container, ''))) IN ('aif', 'aifc') "
      "OR LOWER(TRIM(COALESCE(codec, ''))) IN ('aif', 'aifc') "
      ")",
      now);
  if (!tracks.ok()) return std::move(tracks).error();
  return changed;
}

}  // namespace format
}  // namespace corvane::local::scanner
