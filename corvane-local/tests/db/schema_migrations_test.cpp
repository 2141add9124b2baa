#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "support/test_support.hpp"

namespace corvane::local::db::migrate {
namespace {

using testing::EventRecorder;
using testing::TempDir;

std::vector<std::string> column_names(sqlite::Database& db, const std::string& table) {
  auto statement = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(statement.ok());
  EXPECT_TRUE(statement->bind_all(table).ok());
  std::vector<std::string> names;
  while (*statement->step()) names.push_back(statement->get_text(0));
  return names;
}

std::vector<std::string> names_of(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql;
  std::vector<std::string> names;
  while (*statement->step()) names.push_back(statement->get_text(0));
  std::sort(names.begin(), names.end());
  return names;
}

class CatalogueTest : public ::testing::Test {
 protected:
  sqlite::Database open_migrated(CatalogRepairs* repairs = nullptr) {
    auto db = open_connection(dir_.db());
    EXPECT_TRUE(db.ok());
    auto applied = run_migrations_inner(*db, dir_.db(), repairs);
    EXPECT_TRUE(applied.ok()) << applied.error().message;
    return std::move(db).value();
  }
  TempDir dir_;
};

TEST_F(CatalogueTest, new_catalogue_gets_every_migration_and_the_exact_schema) {
  auto db = open_connection(dir_.db());
  ASSERT_TRUE(db.ok());
  auto applied = run_migrations_inner(*db, dir_.db());
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(*applied, migrations().size());
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"),
            static_cast<std::int64_t>(migrations().size()));
  EXPECT_TRUE(verify_core_schema(*db).ok);

  EXPECT_EQ(column_names(*db, "albums"),
            (std::vector<std::string>{
                "id", "title", "sort_title", "album_artist_id", "year", "date", "disc_count",
                "track_count", "artwork_id", "musicbrainz_release_id", "replaygain_album_gain",
                "replaygain_album_peak", "created_at", "updated_at", "user_edited",
                "enrichment_attempted_at", "label", "country", "release_date", "cover_art_url",
                "genre", "cover_art_thumb_hash", "identity_key", "status",
                "musicbrainz_release_group_id", "enrichment_failure_count",
                "enrichment_terminal_reason"}));
  EXPECT_EQ(column_names(*db, "artists"),
            (std::vector<std::string>{"id", "name", "sort_name", "musicbrainz_id", "created_at",
                                      "updated_at", "user_edited", "enrichment_attempted_at",
                                      "country", "begin_area", "biography",
                                      "enrichment_failure_count", "enrichment_terminal_reason"}));
  const auto tracks = column_names(*db, "tracks");
  ASSERT_EQ(tracks.size(), 30u);
  EXPECT_EQ(std::vector<std::string>(tracks.end() - 5, tracks.end()),
            (std::vector<std::string>{"updated_at", "user_edited", "lyrics", "lyrics_source",
                                      "original_date"}));
  EXPECT_EQ(column_names(*db, "files").back(), "path_key");
  const auto scan_jobs = column_names(*db, "scan_jobs");
  EXPECT_EQ(std::vector<std::string>(scan_jobs.end() - 2, scan_jobs.end()),
            (std::vector<std::string>{"worker_id", "claim_token"}));
  EXPECT_EQ(column_names(*db, "scan_runs").back(), "dirs_skipped");

  EXPECT_EQ(names_of(*db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                     "'%_fts_%' AND name NOT LIKE 'sqlite_%'"),
            (std::vector<std::string>{
                "album_artists", "albums", "albums_fts", "artists", "artists_fts", "artwork",
                "files", "folders", "genres", "library_meta", "metadata_sources", "play_history",
                "playlist_tracks", "playlists", "scan_jobs", "scan_runs", "scan_skips",
                "schema_migrations", "staged_tags", "track_artists", "track_genres", "tracks",
                "tracks_fts", "walk_file_artwork"}));
  EXPECT_EQ(names_of(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
            (std::vector<std::string>{
                "idx_albums_album_artist_id", "idx_albums_album_artist_sort_title",
                "idx_albums_any_edit_mark", "idx_albums_artwork_id", "idx_albums_created_at", "idx_albums_folded_title", "idx_albums_identity_key",
                "idx_albums_sort_title", "idx_albums_status", "idx_albums_title",
                "idx_albums_title_artist", "idx_albums_user_edited", "idx_albums_year_sort_title", "idx_artists_sort_name",
                "idx_files_folder_size_modified", "idx_files_folder_size_name", "idx_files_folder_status",
                "idx_files_missing_hash", "idx_files_modified_at", "idx_files_path_key",
                "idx_scan_jobs_enrich_dedup", "idx_scan_jobs_file_type", "idx_scan_jobs_folder_type",
                "idx_scan_jobs_one_pending_per_file", "idx_scan_jobs_open_folder", "idx_scan_jobs_open_status",
                "idx_scan_skips_category", "idx_scan_skips_scan_run",
                "idx_scan_skips_unresolved_path", "idx_staged_tags_folder_id",
                "idx_track_artists_artist_id", "idx_tracks_album_disc_track",
                "idx_tracks_album_id", "idx_tracks_album_summary", "idx_tracks_codec", "idx_tracks_created_at",
                "idx_tracks_sample_rate", "idx_tracks_sort_title", "idx_tracks_status",
                "idx_tracks_title", "idx_walk_file_artwork_hash"}));
  EXPECT_EQ(*db->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1"),
            0);
  EXPECT_EQ(names_of(*db, "SELECT name FROM sqlite_master WHERE type = 'trigger'"),
            (std::vector<std::string>{"albums_fts_ad", "albums_fts_ai", "albums_fts_au",
                                      "artists_fts_ad", "artists_fts_ai", "artists_fts_au",
                                      "scan_jobs_one_pending_per_file",
                                      "tracks_fts_ad", "tracks_fts_ai", "tracks_fts_au",
                                      "trg_recovery_mark_files_insert", "trg_recovery_mark_files_update",
                                      "trg_recovery_mark_jobs_delete", "trg_recovery_mark_jobs_insert",
                                      "trg_recovery_mark_jobs_update", "trg_recovery_mark_staged_delete",
                                      "trg_recovery_mark_staged_update", "trg_recovery_mark_tracks_delete",
                                      "trg_recovery_mark_tracks_update"}));
  EXPECT_EQ(*db->query_one<std::string>(
                "SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'"),
            "0");

  auto again = run_migrations_inner(*db, dir_.db());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST_F(CatalogueTest, constraints_cascades_and_full_text_rows_behave_as_the_schema_says) {
  auto db = open_migrated();
  ASSERT_TRUE(db.exec("INSERT INTO folders(id, path) VALUES (1, '/m');"
                      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, "
                      "extension, size_bytes, modified_at) VALUES (1, 1, '/m/a.flac', 'a.flac', "
                      "'a.flac', 'flac', 1, 'x');"
                      "INSERT INTO tracks(id, file_id, title, sort_title) VALUES (1, 1, 'Blue', 'blue');"
                      "INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (1, 1, '{}');"
                      "INSERT INTO scan_runs(folder_id, started_at, status) VALUES (1, 'x', 'incomplete');"
                      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type) VALUES (1, 1, '/m/a.flac', 'read_tags');"
                      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status) "
                      "VALUES (1, 1, '/m/a.flac', 'read_tags', 'running');")
                  .ok());
  EXPECT_FALSE(db.query_one<std::string>("SELECT created_at FROM tracks")->empty());

  auto album_without_times = db.execute("INSERT INTO albums(title, sort_title) VALUES ('A', 'a')");
  ASSERT_FALSE(album_without_times.ok());
  EXPECT_NE(album_without_times.error().message.find("NOT NULL"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db.execute("INSERT INTO albums(title, sort_title, created_at, updated_at) "
                           "VALUES ('Same', 'same', 'x', 'x')")
                    .ok());
  }

  ASSERT_TRUE(db.execute("INSERT INTO scan_jobs(job_type, file_path) VALUES ('enrich_album', 'a:1')").ok());
  EXPECT_FALSE(db.execute("INSERT INTO scan_jobs(job_type, file_path) VALUES ('enrich_album', 'a:1')").ok());

  // One waiting job per file and kind: a second is refused; a job going back to pending
  // replaces the one queued meanwhile.
  EXPECT_FALSE(db.execute("INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type) "
                          "VALUES (1, 1, '/m/a.flac', 'read_tags')")
                   .ok());
  ASSERT_TRUE(db.execute("INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status) "
                         "VALUES (1, 1, '/m/a.flac', 'hash_file', 'running');"
                         "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type) "
                         "VALUES (1, 1, '/m/a.flac', 'hash_file')")
                  .ok());
  ASSERT_TRUE(db.execute("UPDATE scan_jobs SET status = 'pending' WHERE job_type = 'hash_file' AND status = 'running'").ok());
  EXPECT_EQ(*db.query_one<std::string>("SELECT group_concat(id || ':' || status, ' ') FROM scan_jobs "
                                       "WHERE job_type = 'hash_file'"),
            std::to_string(*db.query_one<std::int64_t>("SELECT MIN(id) FROM scan_jobs WHERE job_type = 'hash_file'")) +
                ":pending");
  ASSERT_TRUE(db.execute("DELETE FROM scan_jobs WHERE job_type = 'hash_file'").ok());

  const char* skip = "INSERT INTO scan_skips(file_path, reason_code, category, first_seen_at, "
                     "last_seen_at) VALUES ('/m/b.flac', 'r', 'other', 'x', 'x')";
  ASSERT_TRUE(db.execute(skip).ok());
  EXPECT_FALSE(db.execute(skip).ok());
  ASSERT_TRUE(db.execute("UPDATE scan_skips SET resolved_at = 'y'").ok());
  EXPECT_TRUE(db.execute(skip).ok());

  ASSERT_TRUE(db.execute("UPDATE tracks SET codec = 'flac' WHERE id = 1").ok());
  ASSERT_TRUE(db.execute("UPDATE tracks SET title = 'Green' WHERE id = 1").ok());
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 'Blue'"), 0);
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 'Green'"), 1);
  EXPECT_EQ(*db.query_one<std::string>("PRAGMA integrity_check"), "ok");

  ASSERT_TRUE(db.execute("DELETE FROM folders WHERE id = 1").ok());
  for (const char* table : {"files", "tracks", "staged_tags", "scan_runs"}) {
    EXPECT_EQ(*db.query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(*db.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND folder_id IS NULL "
                "AND file_id IS NULL"),
            2);
}

// Each search index follows every column it holds, whichever one an update writes, and keeps
// a row whose other columns change.
TEST_F(CatalogueTest, search_index_follows_each_indexed_column_and_keeps_rows_whose_other_columns_change) {
  auto db = open_migrated();
  ASSERT_TRUE(db.exec("INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (1, 'Ayla', 'Ayla', 'x', 'x');"
                      "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'Dune', 'dune', 'x', 'x');"
                      "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (2, 'Other', 'other', 'x', 'x');"
                      "INSERT INTO folders(id, path) VALUES (1, '/m');"
                      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
                      "size_bytes, modified_at) VALUES (1, 1, '/m/a.flac', 'a.flac', 'a.flac', 'flac', 1, 'x');"
                      "INSERT INTO tracks(id, file_id, album_id, title, sort_title) VALUES (1, 1, 1, 'Blue', 'blue');")
                  .ok());
  struct Case {
    const char* update;
    const char* index;
    const char* gone;
    const char* found;
  };
  const Case cases[] = {
      {"UPDATE tracks SET album_id = 2, updated_at = 'y' WHERE id = 1", "tracks_fts", nullptr, "Blue"},
      {"UPDATE albums SET updated_at = 'y', year = 1999 WHERE id = 1", "albums_fts", nullptr, "Dune"},
      {"UPDATE artists SET updated_at = 'y' WHERE id = 1", "artists_fts", nullptr, "Ayla"},
      {"UPDATE tracks SET title = 'Green' WHERE id = 1", "tracks_fts", "Blue", "Green"},
      {"UPDATE albums SET title = 'Sand' WHERE id = 1", "albums_fts", "Dune", "Sand"},
      {"UPDATE artists SET name = 'Bryn' WHERE id = 1", "artists_fts", "name:Ayla", "name:Bryn"},
      {"UPDATE artists SET sort_name = 'Cato' WHERE id = 1", "artists_fts", "sort_name:Ayla", "sort_name:Cato"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.execute(c.update).ok()) << c.update;
    const std::string count = std::string("SELECT COUNT(*) FROM ") + c.index + " WHERE " + c.index + " MATCH ?1";
    if (c.gone != nullptr) {
      EXPECT_EQ(*db.query_one<std::int64_t>(count, std::string(c.gone)), 0) << c.update;
    }
    EXPECT_EQ(*db.query_one<std::int64_t>(count, std::string(c.found)), 1) << c.update;
  }
  for (const char* index : {"tracks_fts", "albums_fts", "artists_fts"}) {
    EXPECT_TRUE(db.exec(std::string("INSERT INTO ") + index + "(" + index + ") VALUES ('integrity-check')").ok())
        << index;
  }
}

TEST_F(CatalogueTest, recorded_migration_missing_its_column_is_applied_again) {
  auto db = open_migrated();
  ASSERT_TRUE(db.exec("DROP INDEX idx_albums_status; ALTER TABLE albums DROP COLUMN status;").ok());
  ASSERT_TRUE(db.exec("ALTER TABLE tracks DROP COLUMN user_edited").ok());
  EXPECT_FALSE(verify_core_schema(db).ok);
  EventRecorder events;
  auto applied = run_migrations_inner(db, dir_.db());
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(*applied, 2u);
  const auto phantoms = events.with_message_prefix("unrecorded phantom migration");
  ASSERT_EQ(phantoms.size(), 2u);
  EXPECT_EQ(phantoms[0].field("version"), "003_user_edited");
  EXPECT_EQ(phantoms[0].field("table"), "tracks");
  EXPECT_EQ(phantoms[1].field("version"), "021_albums_status");
  EXPECT_EQ(phantoms[1].field("column"), "status");
  EXPECT_TRUE(verify_core_schema(db).ok);
  EXPECT_EQ(column_names(db, "albums").back(), "status");
}

TEST_F(CatalogueTest, failing_migration_is_rolled_back_and_resumed_on_the_next_run) {
  auto db = open_connection(dir_.db());
  ASSERT_TRUE(db.ok());
  // A table squatting on an index name makes "016" fail half-way (its first index is made).
  ASSERT_TRUE(db->exec("CREATE TABLE idx_albums_artwork_id(x)").ok());
  auto failed = run_migrations_inner(*db, dir_.db());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("migration 016_get_albums_browse_indexes failed: ", 0), 0u)
      << failed.error().message;
  EXPECT_TRUE(db->is_autocommit());
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 15);
  EXPECT_EQ(*db->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_albums_album_artist_sort_title'"),
            0);
  EXPECT_EQ(*db->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);

  ASSERT_TRUE(db->exec("DROP TABLE idx_albums_artwork_id").ok());
  auto resumed = run_migrations_inner(*db, dir_.db());
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(*resumed, migrations().size() - 15);
}

// Stands in for the album identity code, recording what the migrations asked of it.
struct RecordingRepairs : CatalogRepairs {
  int refreshed = 0;
  int fragments_repaired = 0;
  Result<std::uint32_t> repair_va_misfiled_albums(sqlite::Database&) override {
    return Error("va repair exploded");
  }
  Status refresh_album_media_class_identity_keys(sqlite::Database& db, std::string_view) override {
    ++refreshed;
    return db.exec("UPDATE albums SET identity_key = 'k:' || title");
  }
  Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database&) override { return 0u; }
  Result<FragmentRepairReport> repair_identity_fragments(sqlite::Database&, std::string_view) override {
    ++fragments_repaired;
    return FragmentRepairReport{};
  }
};

TEST_F(CatalogueTest, catalogue_from_an_older_version_keeps_its_rows_through_the_albums_rebuild) {
  auto db = open_connection(dir_.db());
  ASSERT_TRUE(db.ok());
  // The schema as version 012 left it, with rows in it.
  ASSERT_TRUE(db->exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT "
                       "NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))")
                  .ok());
  for (const auto& m : migrations()) {
    if (m.version == "013_native_absolute_paths") break;
    if (m.code == CodeStep::UserEdited) {
      for (const char* table : {"albums", "artists", "tracks"}) {
        ASSERT_TRUE(add_column_if_not_exists(*db, table, "user_edited", "INTEGER NOT NULL DEFAULT 0").ok());
      }
    } else {
      ASSERT_TRUE(db->exec(m.sql).ok()) << m.version;
    }
    ASSERT_TRUE(db->execute("INSERT INTO schema_migrations(version) VALUES (?1)", m.version).ok());
  }
  ASSERT_TRUE(db->exec(
                  "INSERT INTO folders(id, path) VALUES (1, '/m');"
                  "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
                  "size_bytes, modified_at) VALUES (1, 1, '/m/A.flac', 'A.flac', 'A.flac', 'flac', 1, 'x'),"
                  "(2, 1, '/m/a.flac', 'a.flac', 'a.flac', 'flac', 1, 'x');"
                  "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Art', 'art');"
                  "INSERT INTO albums(id, title, sort_title, album_artist_id) VALUES (7, 'Alb', 'alb', 1);"
                  "INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (1, 'T', 't', 7);"
                  "INSERT INTO album_artists(album_id, artist_id) VALUES (7, 1);")
                  .ok());

  EventRecorder events;
  EXPECT_FALSE(run_migrations_inner(*db, dir_.db(), nullptr).ok())
      << "albums present and nobody to refresh their identity keys";

  RecordingRepairs repairs;
  auto applied = run_migrations_inner(*db, dir_.db(), &repairs);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(repairs.refreshed, 1);
  EXPECT_EQ(repairs.fragments_repaired, 1);
  EXPECT_EQ(events.with_message_prefix("[library] migration 014_repair_va_misfiled_albums: "
                                       "repair VA-misfiled albums failed").size(),
            1u);
  EXPECT_EQ(*db->query_one<std::string>("SELECT identity_key FROM albums WHERE id = 7"), "k:Alb");
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT album_id FROM tracks"), 7);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM album_artists"), 1);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums_fts WHERE albums_fts MATCH 'Alb'"), 1);
  EXPECT_EQ(*db->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  // Two files whose paths differ only in case are two files: both rows stay, each keyed as is.
  EXPECT_EQ(names_of(*db, "SELECT path_key FROM files"),
            (std::vector<std::string>{"/m/A.flac", "/m/a.flac"}));
  EXPECT_EQ(*db->query_one<std::string>("PRAGMA integrity_check"), "ok");
}

std::string query_plan(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(statement.ok()) << sql;
  std::string plan;
  while (statement.ok() && *statement->step()) plan += statement->get_text(3) + "; ";
  return plan;
}

// Claims and completions keep only open jobs in the status indexes, and the queue's lookups
// must still find their jobs through an index, whatever the number of finished jobs: an open
// lookup written with IN instead of the indexes' OR would read every job ever queued.
TEST_F(CatalogueTest, job_queue_lookups_are_answered_from_an_index) {
  auto db = open_migrated();
  const std::string open = "(status = 'pending' OR status = 'running')";
  const struct {
    std::string sql;
    std::string index;
  } lookups[] = {
      {"SELECT id FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags' AND folder_id IN (1) "
       "ORDER BY id LIMIT 8",
       "idx_scan_jobs_open_folder"},
      {"SELECT id FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags' ORDER BY id LIMIT 8",
       "idx_scan_jobs_open_status"},
      {"SELECT id FROM scan_jobs WHERE status = 'pending' AND job_type IN ('extract_artwork', 'hash_file') "
       "ORDER BY id LIMIT 1",
       "idx_scan_jobs_open_status"},
      {"SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE folder_id = 1 AND job_type = 'read_tags' AND " + open + ")",
       "idx_scan_jobs_open_folder"},
      {"SELECT COUNT(*) FROM scan_jobs WHERE " + open + " AND +folder_id IN (1)", "idx_scan_jobs_open_status"},
      {"UPDATE scan_jobs SET status = 'pending' WHERE status = 'running'", "idx_scan_jobs_open_status"},
      {"SELECT 1 FROM scan_jobs WHERE file_id = 1 AND job_type = 'extract_artwork' AND status IN ('pending', "
       "'running')",
       "idx_scan_jobs_file_type"},
      {"SELECT COUNT(*) FROM scan_jobs WHERE folder_id IN (1) AND status = 'complete'", "idx_scan_jobs_folder_type"},
      {"SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete' AND file_path = 'enrich:album:1' AND job_type IN "
       "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')",
       "idx_scan_jobs_enrich_dedup"},
  };
  for (const auto& lookup : lookups) {
    const std::string plan = query_plan(db, lookup.sql);
    EXPECT_NE(plan.find("INDEX " + lookup.index + " "), std::string::npos) << lookup.sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN scan_jobs"), std::string::npos) << lookup.sql << "\n" << plan;
  }
}

// The lookups a scan makes once per file or per album without an album artist: each starts
// from the few albums or jobs it names, never from every present track, album or open job of
// the catalogue (left to itself the planner starts from the index of every present track).
TEST_F(CatalogueTest, per_album_compilation_lookups_start_from_the_albums_they_name) {
  auto db = open_migrated();
  const struct {
    std::string sql;
    std::string index;
  } lookups[] = {
      {"SELECT COUNT(DISTINCT album_artist_id) FROM albums WHERE lower(trim(title)) IN ('x', 'the x')",
       "idx_albums_folded_title"},
      {"SELECT id FROM albums WHERE title = 'x' AND album_artist_id = 1 LIMIT 1", "idx_albums_title_artist"},
      {"SELECT id FROM albums WHERE title = 'x' AND album_artist_id = 1 "
       "AND (identity_key IS NULL OR TRIM(identity_key) = '') LIMIT 1",
       "idx_albums_title_artist"},
      {"SELECT COUNT(DISTINCT ta.artist_id) FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
       "JOIN albums a ON a.id = t.album_id WHERE ta.role = 'performer' AND +t.status = 'present' "
       "AND lower(trim(a.title)) IN ('x', 'the x')",
       "idx_albums_folded_title"},
      {"SELECT COUNT(DISTINCT ta.artist_id) FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
       "WHERE ta.role = 'performer' AND +t.status = 'present' AND t.album_id IN (1, 2, 3)",
       "idx_tracks_album_id"},
      {"DELETE FROM scan_jobs WHERE job_type IN ('enrich_artist', 'enrich_album', 'enrich_artist_wiki', "
       "'enrich_album_art', 'enrich_album_qobuz') AND +status = 'pending' AND file_path = 'enrich:album:1'",
       "idx_scan_jobs_enrich_dedup"},
  };
  for (const auto& lookup : lookups) {
    const std::string plan = query_plan(db, lookup.sql);
    EXPECT_NE(plan.find("INDEX " + lookup.index + " "), std::string::npos) << lookup.sql << "\n" << plan;
    for (const char* wide : {"SCAN ", "idx_tracks_status", "idx_scan_jobs_open_status"}) {
      EXPECT_EQ(plan.find(wide), std::string::npos) << lookup.sql << "\n" << plan;
    }
  }
}

TEST(MigrationPieces, column_additions_are_recognised_only_when_complete) {
  EXPECT_EQ(parse_add_column("ALTER TABLE tracks ADD COLUMN lyrics TEXT"),
            (AddColumn{"tracks", "lyrics", "TEXT"}));
  EXPECT_EQ(parse_add_column("  alter table Tracks add column lyrics_source text "),
            (AddColumn{"Tracks", "lyrics_source", "text"}));
  EXPECT_EQ(parse_add_column("ALTER TABLE tracks ADD COLUMN lyrics"), std::nullopt);
  EXPECT_EQ(parse_add_column("-- note\nALTER TABLE tracks ADD COLUMN x TEXT"), std::nullopt);
  EXPECT_EQ(parse_add_column("CREATE INDEX i ON t(x)"), std::nullopt);
  EXPECT_EQ(split_sql_statements(" a; ;b ;"), (std::vector<std::string>{"a", "b"}));
}

TEST(MigrationPieces, user_texts_for_schema_reports) {
  SchemaIntegrityReport never{{"albums.status"}, 0, 28, false};
  EXPECT_EQ(schema_integrity_user_message(never).rfind("Your local library database was never upgraded", 0), 0u);
  SchemaIntegrityReport partial{{"albums.status", "tracks.original_date"}, 26, 28, false};
  EXPECT_NE(schema_integrity_user_message(partial).find("(albums.status, tracks.original_date)"),
            std::string::npos);
  EXPECT_EQ(schema_integrity_user_message(SchemaIntegrityReport{{}, 28, 28, true}), "");
}

TEST(Connections, read_connection_needs_an_existing_file_and_refuses_writes) {
  TempDir dir;
  EXPECT_FALSE(open_read_connection(dir.db()).ok());
  auto writer = open_connection(dir.db());
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(*writer->pragma_text("journal_mode"), "wal");
  ASSERT_TRUE(writer->exec("CREATE TABLE t(a)").ok());
  EventRecorder events;
  auto reader = open_read_connection(dir.db());
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(events.events().empty());
  auto write = reader->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(*reader->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
}

TEST(Connections, a_file_that_is_not_sqlite_fails_to_open_without_a_crash) {
  TempDir dir;
  std::filesystem::create_directories(dir.db().parent_path());
  {
    std::ofstream out(dir.db());
    out << std::string(4096, 'x');
  }
  auto writer = open_connection(dir.db());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().message, "file is not a database");
  EventRecorder events;
  auto reader = open_read_connection(dir.db());
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].field("journal_mode"), "unknown");
  auto read = reader->query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "file is not a database");
}

}  // namespace
}  // namespace corvane::local::db::migrate
