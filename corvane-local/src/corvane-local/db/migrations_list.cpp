// The catalogue schema as the ordered list of its migrations. Versions and SQL are fixed once
// released: a catalogue records the versions it has applied.

#include <string>

#include "corvane-local/db/migrate.hpp"

namespace corvane::local::db::migrate {
namespace {

#define NOW "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

std::string fts_table_and_triggers(const std::string& table, const std::string& columns,
                                   const std::string& if_not_exists) {
  std::string new_values, old_values;
  std::string rest = columns;
  std::size_t start = 0;
  while (start <= columns.size()) {
    const std::size_t comma = columns.find(',', start);
    std::string column = columns.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
    while (!column.empty() && column.front() == ' ') column.erase(0, 1);
    new_values += ", new." + column;
    old_values += ", old." + column;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string fts = table + "_fts";
  return "CREATE VIRTUAL TABLE " + if_not_exists + fts + " USING fts5(" + columns +
         ", content='" + table + "', content_rowid='id');\n" +
         "CREATE TRIGGER IF NOT EXISTS " + fts + "_ai AFTER INSERT ON " + table + " BEGIN\n" +
         "  INSERT INTO " + fts + "(rowid, " + columns + ") VALUES (new.id" + new_values + ");\n" +
         "END;\n" + "CREATE TRIGGER IF NOT EXISTS " + fts + "_ad AFTER DELETE ON " + table +
         " BEGIN\n" + "  INSERT INTO " + fts + "(" + fts + ", rowid, " + columns +
         ") VALUES ('delete', old.id" + old_values + ");\n" + "END;\n" +
         "CREATE TRIGGER IF NOT EXISTS " + fts + "_au AFTER UPDATE ON " + table + " BEGIN\n" +
         "  INSERT INTO " + fts + "(" + fts + ", rowid, " + columns + ") VALUES ('delete', old.id" +
         old_values + ");\n" + "  INSERT INTO " + fts + "(rowid, " + columns +
         ") VALUES (new.id" + new_values + ");\n" + "END;\n";
}

// The search index holds only a row's id and its indexed columns: its update trigger fires
// when one of those is written, so moving a track to another album or stamping a row's
// modification time no longer deletes and re-inserts the row's words.
std::string fts_update_trigger_on_indexed_columns(const std::string& table, const std::string& columns,
                                                  const std::string& old_values, const std::string& new_values) {
  const std::string fts = table + "_fts";
  return "DROP TRIGGER IF EXISTS " + fts + "_au;\n" + "CREATE TRIGGER " + fts + "_au AFTER UPDATE OF id, " +
         columns + " ON " + table + " BEGIN\n" + "  INSERT INTO " + fts + "(" + fts + ", rowid, " + columns +
         ") VALUES ('delete', old.id, " + old_values + ");\n" + "  INSERT INTO " + fts + "(rowid, " + columns +
         ") VALUES (new.id, " + new_values + ");\n" + "END;\n";
}

std::string scan_jobs_rebuild(const std::string& job_types, const std::string& enrich_types) {
  return R"(
CREATE TABLE scan_jobs_new (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  file_path TEXT,
  job_type TEXT NOT NULL CHECK (job_type IN ()" +
         job_types + R"()),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'complete', 'failed', 'skipped')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
INSERT INTO scan_jobs_new (id, folder_id, file_id, file_path, job_type, status, attempt_count,
                           max_attempts, last_error, created_at, updated_at)
  SELECT id, folder_id, file_id, file_path, job_type, status, attempt_count, max_attempts,
         last_error, created_at, updated_at FROM scan_jobs;
DROP TABLE scan_jobs;
ALTER TABLE scan_jobs_new RENAME TO scan_jobs;
CREATE INDEX IF NOT EXISTS idx_scan_jobs_status_job_type ON scan_jobs(status, job_type);
DROP INDEX IF EXISTS idx_scan_jobs_enrich_dedup;
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_jobs_enrich_dedup ON scan_jobs(job_type, file_path)
  WHERE job_type IN ()" +
         enrich_types + R"() AND file_path IS NOT NULL;
)";
}

std::string schema_001() {
  return R"(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  label TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  absolute_path TEXT NOT NULL UNIQUE,
  relative_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  extension TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  modified_at TEXT NOT NULL,
  content_hash TEXT,
  status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error')),
  last_scanned_at TEXT,
  error_message TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS artists (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  sort_name TEXT NOT NULL,
  musicbrainz_id TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  UNIQUE(name)
);
CREATE TABLE IF NOT EXISTS artwork (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL CHECK (source IN ('embedded', 'folder', 'external')),
  mime_type TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  file_path TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  album_artist_id INTEGER REFERENCES artists(id) ON DELETE SET NULL,
  year INTEGER,
  date TEXT,
  disc_count INTEGER,
  track_count INTEGER,
  artwork_id INTEGER REFERENCES artwork(id) ON DELETE SET NULL,
  musicbrainz_release_id TEXT,
  replaygain_album_gain REAL,
  replaygain_album_peak REAL,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(,
  UNIQUE(title, album_artist_id)
);
CREATE TABLE IF NOT EXISTS tracks (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL UNIQUE REFERENCES files(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  album_id INTEGER REFERENCES albums(id) ON DELETE SET NULL,
  track_number INTEGER,
  track_total INTEGER,
  disc_number INTEGER,
  disc_total INTEGER,
  duration_ms INTEGER,
  sample_rate INTEGER,
  bit_depth INTEGER,
  channels INTEGER,
  codec TEXT,
  container TEXT,
  is_dsd INTEGER NOT NULL DEFAULT 0,
  dsd_rate INTEGER,
  year INTEGER,
  date TEXT,
  musicbrainz_recording_id TEXT,
  replaygain_track_gain REAL,
  replaygain_track_peak REAL,
  r128_track_gain REAL,
  status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error')),
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS album_artists (
  album_id INTEGER NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'primary',
  PRIMARY KEY (album_id, artist_id, role)
);
CREATE TABLE IF NOT EXISTS track_artists (
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  artist_id INTEGER NOT NULL REFERENCES artists(id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'performer' CHECK (role IN ('performer', 'composer', 'conductor', 'remixer', 'featured')),
  PRIMARY KEY (track_id, artist_id, role)
);
CREATE TABLE IF NOT EXISTS genres (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS track_genres (
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  genre_id INTEGER NOT NULL REFERENCES genres(id) ON DELETE CASCADE,
  PRIMARY KEY (track_id, genre_id)
);
CREATE TABLE IF NOT EXISTS scan_jobs (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL,
  file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
  file_path TEXT,
  job_type TEXT NOT NULL CHECK (job_type IN ('scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair')),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'complete', 'failed', 'skipped')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  last_error TEXT,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS scan_runs (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  status TEXT NOT NULL CHECK (status IN ('running', 'complete', 'failed')),
  files_found INTEGER NOT NULL DEFAULT 0,
  files_added INTEGER NOT NULL DEFAULT 0,
  files_updated INTEGER NOT NULL DEFAULT 0,
  files_skipped INTEGER NOT NULL DEFAULT 0,
  files_failed INTEGER NOT NULL DEFAULT 0,
  files_removed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS playlists (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(,
  updated_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE TABLE IF NOT EXISTS playlist_tracks (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (playlist_id, position)
);
CREATE TABLE IF NOT EXISTS play_history (
  id INTEGER PRIMARY KEY,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  played_at TEXT NOT NULL,
  source TEXT
);
CREATE TABLE IF NOT EXISTS metadata_sources (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_folder_status ON files(folder_id, status);
CREATE INDEX IF NOT EXISTS idx_files_modified_at ON files(modified_at);
CREATE INDEX IF NOT EXISTS idx_tracks_album_id ON tracks(album_id);
CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title);
CREATE INDEX IF NOT EXISTS idx_tracks_created_at ON tracks(created_at);
CREATE INDEX IF NOT EXISTS idx_tracks_sample_rate ON tracks(sample_rate);
CREATE INDEX IF NOT EXISTS idx_tracks_codec ON tracks(codec);
CREATE INDEX IF NOT EXISTS idx_tracks_status ON tracks(status);
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_id ON albums(album_artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at);
CREATE INDEX IF NOT EXISTS idx_artists_sort_name ON artists(sort_name);
CREATE INDEX IF NOT EXISTS idx_scan_jobs_status_job_type ON scan_jobs(status, job_type);
)" + fts_table_and_triggers("tracks", "title", "IF NOT EXISTS ") +
         fts_table_and_triggers("albums", "title", "IF NOT EXISTS ") +
         fts_table_and_triggers("artists", "name, sort_name", "IF NOT EXISTS ");
}

std::string scan_runs_rebuild() {
  return R"(
CREATE TABLE scan_runs_new (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  status TEXT NOT NULL CHECK (status IN ('running', 'complete', 'failed', 'cancelled', 'incomplete')),
  files_found INTEGER NOT NULL DEFAULT 0,
  files_added INTEGER NOT NULL DEFAULT 0,
  files_updated INTEGER NOT NULL DEFAULT 0,
  files_skipped INTEGER NOT NULL DEFAULT 0,
  files_failed INTEGER NOT NULL DEFAULT 0,
  files_removed INTEGER NOT NULL DEFAULT 0,
  dirs_skipped INTEGER NOT NULL DEFAULT 0
);
INSERT INTO scan_runs_new (id, folder_id, started_at, finished_at, status, files_found,
                           files_added, files_updated, files_skipped, files_failed,
                           files_removed, dirs_skipped)
  SELECT id, folder_id, started_at, finished_at, status, files_found, files_added,
         files_updated, files_skipped, files_failed, files_removed, 0 FROM scan_runs;
DROP TABLE scan_runs;
ALTER TABLE scan_runs_new RENAME TO scan_runs;
)";
}

const char* const kJobTypes7 =
    "'scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair', "
    "'enrich_artist', 'enrich_album'";
const char* const kJobTypes10 =
    "'scan_file', 'read_tags', 'extract_artwork', 'hash_file', 'artwork_repair', "
    "'enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', "
    "'enrich_album_qobuz'";
const char* const kEnrichTypes2 = "'enrich_artist', 'enrich_album'";
const char* const kEnrichTypes5 =
    "'enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', "
    "'enrich_album_qobuz'";

std::vector<Migration> build_migrations() {
  std::vector<Migration> list;
  const auto sql = [&](std::string_view version, std::string text) {
    list.push_back(Migration{version, std::move(text), CodeStep::None});
  };
  const auto code = [&](std::string_view version, CodeStep step) {
    list.push_back(Migration{version, std::string(), step});
  };
  sql("001_schema", schema_001());
  sql("002_browse_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_tracks_sort_title ON tracks(sort_title);
CREATE INDEX IF NOT EXISTS idx_tracks_album_disc_track ON tracks(album_id, disc_number, track_number, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_sort_title ON albums(sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_year_sort_title ON albums(year, sort_title);
)");
  code("003_user_edited", CodeStep::UserEdited);
  sql("004_library_meta", R"(
CREATE TABLE IF NOT EXISTS library_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO library_meta(key, value) VALUES ('stable_ids_backfilled', '0');
)");
  sql("005_track_lyrics",
      "ALTER TABLE tracks ADD COLUMN lyrics TEXT;\nALTER TABLE tracks ADD COLUMN lyrics_source TEXT;");
  sql("006_enrichment_attempted",
      "ALTER TABLE artists ADD COLUMN enrichment_attempted_at TEXT;\n"
      "ALTER TABLE albums ADD COLUMN enrichment_attempted_at TEXT;");
  sql("007_missing_hash_index",
      "CREATE INDEX IF NOT EXISTS idx_files_missing_hash ON files(content_hash) WHERE status = 'missing';");
  sql("008_enrichment_jobs", R"(
ALTER TABLE artists ADD COLUMN country TEXT;
ALTER TABLE artists ADD COLUMN begin_area TEXT;
ALTER TABLE albums ADD COLUMN label TEXT;
ALTER TABLE albums ADD COLUMN country TEXT;
ALTER TABLE albums ADD COLUMN release_date TEXT;
)" + scan_jobs_rebuild(kJobTypes7, kEnrichTypes2));
  sql("009_phase2_enrichment_schema", R"(
ALTER TABLE artists ADD COLUMN biography TEXT;
ALTER TABLE albums ADD COLUMN cover_art_url TEXT;
ALTER TABLE albums ADD COLUMN genre TEXT;
)" + scan_jobs_rebuild(kJobTypes10, kEnrichTypes5));
  sql("010_cover_thumb_hash", "-- disk-side thumbnail cache key\nALTER TABLE albums ADD COLUMN cover_art_thumb_hash TEXT;");
  sql("011_file_path_key", R"(
ALTER TABLE files ADD COLUMN path_key TEXT;
CREATE INDEX IF NOT EXISTS idx_files_path_key ON files(path_key);
)");
  sql("012_album_identity", R"(
ALTER TABLE albums ADD COLUMN identity_key TEXT;
CREATE INDEX IF NOT EXISTS idx_albums_identity_key ON albums(identity_key);
)");
  code("013_native_absolute_paths", CodeStep::NativeAbsolutePaths);
  code("014_repair_va_misfiled_albums", CodeStep::RepairVaMisfiledAlbums);
  code("015_album_media_class_identity", CodeStep::AlbumMediaClassIdentity);
  sql("016_get_albums_browse_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_sort_title ON albums(album_artist_id, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_artwork_id ON albums(artwork_id);
)");
  sql("017_scan_skips", R"(
CREATE TABLE IF NOT EXISTS scan_skips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_run_id INTEGER,
  file_path TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  reason_detail TEXT,
  category TEXT NOT NULL CHECK (category IN ('unreadable', 'tag_error', 'timeout', 'permission', 'other')),
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_skips_unresolved_path ON scan_skips(file_path) WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_scan_skips_category ON scan_skips(category) WHERE resolved_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_scan_skips_scan_run ON scan_skips(scan_run_id);
)");
  sql("018_scan_jobs_worker_id", "-- which drain worker claimed the job\nALTER TABLE scan_jobs ADD COLUMN worker_id INTEGER;");
  sql("019_track_artists_browse_index", R"(
CREATE INDEX IF NOT EXISTS idx_track_artists_artist_id ON track_artists(artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_sort_title ON albums(album_artist_id, sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_artwork_id ON albums(artwork_id);
)");
  sql("020_staged_tags", R"(
CREATE TABLE IF NOT EXISTS staged_tags (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  tags_json TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT )" NOW R"(
);
CREATE INDEX IF NOT EXISTS idx_staged_tags_folder_id ON staged_tags(folder_id);
)");
  sql("021_albums_status", R"(
ALTER TABLE albums ADD COLUMN status TEXT NOT NULL DEFAULT 'present' CHECK (status IN ('present', 'missing', 'error'));
CREATE INDEX IF NOT EXISTS idx_albums_status ON albums(status);
)");
  sql("022_track_original_date", "ALTER TABLE tracks ADD COLUMN original_date TEXT;");
  sql("023_album_release_group", "ALTER TABLE albums ADD COLUMN musicbrainz_release_group_id TEXT;");
  sql("024_scan_run_incomplete", scan_runs_rebuild());
  sql("025_walk_file_artwork", R"(
CREATE TABLE IF NOT EXISTS walk_file_artwork (
  file_id INTEGER PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  hash TEXT NOT NULL,
  dimensions_w INTEGER,
  dimensions_h INTEGER,
  thumb_key TEXT,
  artwork_file_path TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_walk_file_artwork_hash ON walk_file_artwork(hash);
)");
  sql("026_enrichment_terminal", R"(
ALTER TABLE albums ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE albums ADD COLUMN enrichment_terminal_reason TEXT;
ALTER TABLE artists ADD COLUMN enrichment_failure_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE artists ADD COLUMN enrichment_terminal_reason TEXT;
)");
  code("027_repair_identity_fragments", CodeStep::RepairIdentityFragments);
  // The albums rebuild of 015 dropped the two browse-by-title indexes with the old table.
  sql("028_albums_sort_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_albums_sort_title ON albums(sort_title);
CREATE INDEX IF NOT EXISTS idx_albums_year_sort_title ON albums(year, sort_title);
)");
  // Each claim advances the job's token; a write on behalf of a claim applies only while the
  // row still carries that claim's token, so a worker abandoned after its time limit cannot
  // complete a job that was put back and claimed again.
  sql("029_scan_jobs_claim_token",
      "ALTER TABLE scan_jobs ADD COLUMN claim_token INTEGER NOT NULL DEFAULT 0;");
  // The walk looks for a moved file among the folder's rows of the same size for every new
  // file; without this index each look reads the whole folder.
  sql("030_files_folder_size_index",
      "CREATE INDEX IF NOT EXISTS idx_files_folder_size ON files(folder_id, size_bytes);");
  // Every rescanned file asks whether its album already has an open artwork job, and every
  // forced re-read and file deletion touches the jobs of one file.
  sql("031_scan_jobs_file_index",
      "CREATE INDEX IF NOT EXISTS idx_scan_jobs_file_id ON scan_jobs(file_id);");
  // Lookups the scan makes once per file, each answered from an index instead of rows that
  // grow with the library: a moved file's old row by size and time or by size and name (the
  // name compared ignoring ASCII case, as the relink does), a folder's open jobs by kind, and
  // the albums a user edited.
  sql("032_scan_lookup_indexes", R"(
DROP INDEX IF EXISTS idx_files_folder_size;
CREATE INDEX IF NOT EXISTS idx_files_folder_size_modified ON files(folder_id, size_bytes, modified_at);
CREATE INDEX IF NOT EXISTS idx_files_folder_size_name ON files(folder_id, size_bytes, file_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_scan_jobs_folder_type_status ON scan_jobs(folder_id, job_type, status);
CREATE INDEX IF NOT EXISTS idx_albums_user_edited ON albums(id) WHERE COALESCE(user_edited, 0) = 1;
)");
  // At most one pending job per file and kind. A job queued again for a file that already has
  // one waiting is dropped by the code that queues it; a job going back to pending (a retry, a
  // reverted or reclaimed claim) replaces one queued for its file meanwhile. Catalogues from
  // before keep their oldest pending job of each file and kind.
  sql("033_one_pending_job_per_file", R"(
DELETE FROM scan_jobs WHERE status = 'pending' AND file_id IS NOT NULL AND id NOT IN (
  SELECT MIN(id) FROM scan_jobs WHERE status = 'pending' AND file_id IS NOT NULL GROUP BY file_id, job_type);
CREATE UNIQUE INDEX IF NOT EXISTS idx_scan_jobs_one_pending_per_file ON scan_jobs(file_id, job_type)
  WHERE status = 'pending' AND file_id IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS scan_jobs_one_pending_per_file BEFORE UPDATE OF status ON scan_jobs
  WHEN NEW.status = 'pending' AND OLD.status != 'pending' AND NEW.file_id IS NOT NULL
BEGIN
  DELETE FROM scan_jobs WHERE status = 'pending' AND file_id = NEW.file_id AND job_type = NEW.job_type
    AND id != NEW.id;
END;
)");
  // The album wall sums each album's tracks (length, best resolution, file) for every page;
  // read from this index alone, in track order, without visiting the wide track rows.
  sql("034_tracks_album_summary_index",
      "CREATE INDEX IF NOT EXISTS idx_tracks_album_summary "
      "ON tracks(album_id, id, file_id, duration_ms, bit_depth, sample_rate);");
  // A rescanned file whose album has no cover asks whether any track of that album has an
  // artwork job open: answered from the index alone, without reading each job's row. It leads
  // with the file, so it also serves every lookup of one file's jobs the index it replaces did.
  sql("035_scan_jobs_file_type_status_index", R"(
CREATE INDEX IF NOT EXISTS idx_scan_jobs_file_type_status ON scan_jobs(file_id, job_type, status);
DROP INDEX IF EXISTS idx_scan_jobs_file_id;
)");
  // Every job is claimed and completed once: with the status in three indexes over jobs of
  // every status, each of those moves rewrote an entry in all three. The queue looks jobs up
  // by status only while they are open, so only open jobs are indexed by status (queries
  // match these indexes with "status = 'pending' OR status = 'running'", not with IN); jobs of
  // every status stay reachable by folder and by file through indexes a status change leaves
  // alone.
  sql("036_scan_jobs_open_job_indexes", R"(
CREATE INDEX IF NOT EXISTS idx_scan_jobs_open_status ON scan_jobs(status, job_type)
  WHERE status = 'pending' OR status = 'running';
CREATE INDEX IF NOT EXISTS idx_scan_jobs_open_folder ON scan_jobs(folder_id, job_type, status)
  WHERE status = 'pending' OR status = 'running';
CREATE INDEX IF NOT EXISTS idx_scan_jobs_folder_type ON scan_jobs(folder_id, job_type);
CREATE INDEX IF NOT EXISTS idx_scan_jobs_file_type ON scan_jobs(file_id, job_type);
DROP INDEX IF EXISTS idx_scan_jobs_status_job_type;
DROP INDEX IF EXISTS idx_scan_jobs_folder_type_status;
DROP INDEX IF EXISTS idx_scan_jobs_file_type_status;
)");
  // Every materialisation batch asks whether any album carries an edit mark of any value: with
  // this index that is one look at an (almost always empty) index instead of a read of every album.
  sql("037_albums_any_edit_mark_index",
      "CREATE INDEX IF NOT EXISTS idx_albums_any_edit_mark ON albums(id) WHERE COALESCE(user_edited, 0) <> 0;");
  // A file without an album artist asks whether its album's title already names albums of
  // several artists or performers, matching titles by lower(trim(title)): with this index that
  // finds the few albums of that title instead of reading every album for every such file.
  sql("038_albums_folded_title_index",
      "CREATE INDEX IF NOT EXISTS idx_albums_folded_title ON albums(lower(trim(title)));");
  // Materialisation looks an album up by its title and album artist once per file: with both in
  // one index that reads the one album named instead of every album of that artist, which the
  // planner otherwise starts from (a scattered library's 50 artists hold a thousand albums each).
  sql("039_albums_title_artist_index",
      "CREATE INDEX IF NOT EXISTS idx_albums_title_artist ON albums(title, album_artist_id);");
  sql("040_fts_update_triggers_on_indexed_columns",
      fts_update_trigger_on_indexed_columns("tracks", "title", "old.title", "new.title") +
          fts_update_trigger_on_indexed_columns("albums", "title", "old.title", "new.title") +
          fts_update_trigger_on_indexed_columns("artists", "name, sort_name", "old.name, old.sort_name",
                                                "new.name, new.sort_name"));
  // The scan start's recovery checks (stranded files, failed tag reads to queue again) are
  // skipped for the folders a stored mark names. Any write that could give them something to
  // find deletes the mark in its own transaction.
  sql("041_read_tags_recovery_mark", R"(
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_files_insert AFTER INSERT ON files
WHEN NEW.status = 'present'
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_files_update AFTER UPDATE OF status, folder_id ON files
WHEN NEW.status = 'present'
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_tracks_delete AFTER DELETE ON tracks
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_tracks_update AFTER UPDATE OF file_id ON tracks
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_staged_delete AFTER DELETE ON staged_tags
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_staged_update AFTER UPDATE OF file_id ON staged_tags
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_jobs_insert AFTER INSERT ON scan_jobs
WHEN NEW.job_type = 'read_tags' AND NEW.status NOT IN ('pending', 'running')
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_jobs_update
AFTER UPDATE OF status, last_error, job_type, file_id, folder_id ON scan_jobs
WHEN (OLD.job_type = 'read_tags' OR NEW.job_type = 'read_tags')
 AND NOT (NEW.job_type = 'read_tags' AND NEW.status IN ('pending', 'running')
          AND NEW.file_id IS OLD.file_id AND NEW.folder_id IS OLD.folder_id)
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
CREATE TRIGGER IF NOT EXISTS trg_recovery_mark_jobs_delete AFTER DELETE ON scan_jobs
WHEN OLD.job_type = 'read_tags' AND OLD.status IN ('pending', 'running')
BEGIN DELETE FROM library_meta WHERE key = 'read_tags_recovery_clear'; END;
)");
  return list;
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = build_migrations();
  return list;
}

std::string albums_rebuild_sql() {
  return R"(
DROP TRIGGER IF EXISTS albums_fts_ai;
DROP TRIGGER IF EXISTS albums_fts_ad;
DROP TRIGGER IF EXISTS albums_fts_au;
DROP TABLE IF EXISTS albums_fts;
CREATE TABLE albums_new (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  sort_title TEXT NOT NULL,
  album_artist_id INTEGER REFERENCES artists(id) ON DELETE SET NULL,
  year INTEGER,
  date TEXT,
  disc_count INTEGER,
  track_count INTEGER,
  artwork_id INTEGER REFERENCES artwork(id) ON DELETE SET NULL,
  musicbrainz_release_id TEXT,
  replaygain_album_gain REAL,
  replaygain_album_peak REAL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  user_edited INTEGER NOT NULL DEFAULT 0,
  enrichment_attempted_at TEXT,
  label TEXT,
  country TEXT,
  release_date TEXT,
  cover_art_url TEXT,
  genre TEXT,
  cover_art_thumb_hash TEXT,
  identity_key TEXT
);
INSERT INTO albums_new (id, title, sort_title, album_artist_id, year, date, disc_count,
                        track_count, artwork_id, musicbrainz_release_id, replaygain_album_gain,
                        replaygain_album_peak, created_at, updated_at, user_edited,
                        enrichment_attempted_at, label, country, release_date, cover_art_url,
                        genre, cover_art_thumb_hash, identity_key)
  SELECT id, title, sort_title, album_artist_id, year, date, disc_count, track_count, artwork_id,
         musicbrainz_release_id, replaygain_album_gain, replaygain_album_peak, created_at,
         updated_at, user_edited, enrichment_attempted_at, label, country, release_date,
         cover_art_url, genre, cover_art_thumb_hash, identity_key FROM albums;
DROP TABLE albums;
ALTER TABLE albums_new RENAME TO albums;
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_album_artist_id ON albums(album_artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at);
CREATE INDEX IF NOT EXISTS idx_albums_identity_key ON albums(identity_key);
)" + fts_table_and_triggers("albums", "title", "") +
         "INSERT INTO albums_fts(albums_fts) VALUES('rebuild');\n";
}

#undef NOW

}  // namespace corvane::local::db::migrate
