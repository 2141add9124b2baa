#include "corvane-local/db/migrate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <system_error>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "corvane-local/paths.hpp"
#include "common/tracing.hpp"

namespace corvane::local::db::migrate {

std::string albums_rebuild_sql();  // migrations_list.cpp

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTargetMigrate = "corvane_local::db::migrate";
constexpr std::string_view kTargetBoot = "corvane_local::boot_e4";
constexpr std::string_view kTargetLibrary = "corvane_local::library";
constexpr std::string_view kAlbumMediaClassVersion = "015_album_media_class_identity";

struct PhantomCheck {
  std::string_view version;
  std::string_view table;
  std::string_view column;
};
constexpr PhantomCheck kPhantomChecks[] = {
    {"003_user_edited", "albums", "user_edited"},
    {"003_user_edited", "artists", "user_edited"},
    {"003_user_edited", "tracks", "user_edited"},
    {"021_albums_status", "albums", "status"},
    {"022_track_original_date", "tracks", "original_date"},
    {"023_album_release_group", "albums", "musicbrainz_release_group_id"},
    {"024_scan_run_incomplete", "scan_runs", "dirs_skipped"},
    {"026_enrichment_terminal", "albums", "enrichment_failure_count"},
};

constexpr std::pair<std::string_view, std::string_view> kRequiredColumns[] = {
    {"files", "status"},
    {"tracks", "status"},
    {"tracks", "original_date"},
    {"scan_runs", "dirs_skipped"},
    {"albums", "musicbrainz_release_group_id"},
    {"albums", "status"},
    {"albums", "title"},
    {"albums", "enrichment_failure_count"},
    {"albums", "enrichment_terminal_reason"},
    {"artists", "enrichment_failure_count"},
    {"artists", "enrichment_terminal_reason"},
    {"folders", "path"},
    {"scan_jobs", "claim_token"},
    {"schema_migrations", "version"},
};

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void emit_phase(std::string_view message, std::string_view phase, std::int64_t duration_ms,
                std::string_view detail) {
  tracing::emit(tracing::Level::Info, kTargetBoot, std::string(message),
              {{"phase", std::string(phase)},
               {"duration_ms", duration_ms},
               {"detail", std::string(detail)}});
}

std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

Error from_sqlite(const Error& error) { return step_failure("unknown", error.message, error); }

Result<bool> is_recorded(sqlite::Database& db, std::string_view version) {
  return db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)",
                            version);
}

Result<bool> catalogue_has_albums(sqlite::Database& db) {
  auto has_table = table_exists(db, "albums");
  if (!has_table) return has_table;
  if (!*has_table) return false;
  return db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM albums)");
}

Error repairs_unavailable() {
  return Error("album repairs are not available in this build", "repairs_unavailable");
}

Status run_sql_step(sqlite::Database& db, const Migration& migration) {
  const std::vector<std::string> pieces = split_sql_statements(migration.sql);
  std::vector<AddColumn> additions;
  for (const auto& piece : pieces) {
    auto addition = parse_add_column(piece);
    if (!addition) break;
    additions.push_back(std::move(*addition));
  }
  if (!pieces.empty() && additions.size() == pieces.size()) {
    for (const auto& a : additions) {
      if (auto added = add_column_if_not_exists(db, a.table, a.column, a.definition); !added) {
        return step_failure(migration.version,
                            "ADD COLUMN " + a.table + "." + a.column + " failed: " +
                                added.error().message,
                            added.error());
      }
    }
    return {};
  }
  if (auto ran = db.exec(migration.sql); !ran) {
    return step_failure(migration.version, ran.error().message, ran.error());
  }
  return {};
}

Status run_user_edited(sqlite::Database& db, std::string_view version) {
  for (std::string_view table : {"albums", "artists", "tracks"}) {
    if (auto added = add_column_if_not_exists(db, table, "user_edited", "INTEGER NOT NULL DEFAULT 0");
        !added) {
      return step_failure(version,
                          "ensure " + std::string(table) + ".user_edited: " + added.error().message,
                          added.error());
    }
  }
  return {};
}

void run_repair_va_best_effort(sqlite::Database& db, std::string_view version,
                               CatalogRepairs* repairs) {
  const std::string what = "repair VA-misfiled albums";
  Result<std::uint32_t> repaired = std::uint32_t{0};
  auto has_albums = catalogue_has_albums(db);
  if (!has_albums) {
    repaired = std::move(has_albums).error();
  } else if (*has_albums) {
    repaired = repairs != nullptr ? repairs->repair_va_misfiled_albums(db)
                                  : Result<std::uint32_t>(repairs_unavailable());
  }
  if (repaired) {
    tracing::emit(tracing::Level::Info, kTargetLibrary,
                "[library] migration " + std::string(version) + ": " + what + " complete",
                {{"version", std::string(version)}, {"repaired", *repaired}});
  } else {
    tracing::emit(tracing::Level::Warn, kTargetLibrary,
                "[library] migration " + std::string(version) + ": " + what +
                    " failed — library will continue with unrepaired data",
                {{"version", std::string(version)}, {"error", repaired.error().message}});
  }
}

Status run_album_media_class_identity(sqlite::Database& db, std::string_view version,
                                      CatalogRepairs* repairs) {
  auto unique_count = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_index_list('albums') WHERE \"unique\" = 1");
  if (!unique_count) {
    return step_failure(version, "check albums unique index: " + unique_count.error().message,
                        unique_count.error());
  }
  if (*unique_count > 0) {
    if (auto rebuilt = db.exec(albums_rebuild_sql()); !rebuilt) {
      return step_failure(version,
                          "rebuild albums without title/artist unique: " + rebuilt.error().message,
                          rebuilt.error());
    }
    tracing::emit(tracing::Level::Info, kTargetLibrary,
                "[library] migration " + std::string(version) +
                    ": dropped albums UNIQUE(title, album_artist_id)",
                {{"version", std::string(version)}});
  }
  auto has_albums = catalogue_has_albums(db);
  if (!has_albums) return from_sqlite(has_albums.error());
  if (!*has_albums) return {};
  const std::string context = "refresh album media-class identity keys";
  if (repairs == nullptr) return map_local_err(version, context, repairs_unavailable());
  if (auto refreshed = repairs->refresh_album_media_class_identity_keys(db, catalogue_now_text());
      !refreshed) {
    return map_local_err(version, context, refreshed.error());
  }
  return {};
}

Status run_repair_identity_fragments(sqlite::Database& db, std::string_view version,
                                     CatalogRepairs* repairs) {
  auto has_albums = catalogue_has_albums(db);
  if (!has_albums) return from_sqlite(has_albums.error());
  std::uint32_t fragments_before = 0;
  FragmentRepairReport report;
  if (*has_albums) {
    if (repairs == nullptr) {
      return map_local_err(version, "count identity fragment groups before repair",
                           repairs_unavailable());
    }
    auto counted = repairs->count_identity_fragment_groups(db);
    if (!counted) {
      return map_local_err(version, "count identity fragment groups before repair", counted.error());
    }
    fragments_before = *counted;
    auto repaired = repairs->repair_identity_fragments(db, catalogue_now_text());
    if (!repaired) return map_local_err(version, "repair identity fragments", repaired.error());
    report = *repaired;
  }
  tracing::emit(tracing::Level::Info, kTargetMigrate, "[migration] identity fragment repair complete",
              {{"version", std::string(version)},
               {"fragments_before", fragments_before},
               {"groups_merged", report.groups_merged},
               {"albums_collapsed", report.albums_collapsed}});
  return {};
}

Status run_step(sqlite::Database& db, const std::filesystem::path& db_path,
                const Migration& migration, CatalogRepairs* repairs) {
  const std::string version(migration.version);
  const auto phase = [&](std::string_view name) {
    migration_state::touch_phase(db_path, version, "migration:" + version + ":" + std::string(name));
  };
  switch (migration.code) {
    case CodeStep::None:
      return run_sql_step(db, migration);
    case CodeStep::UserEdited:
      return run_user_edited(db, version);
    case CodeStep::NativeAbsolutePaths:
      phase("repair_native_paths");
      return repair_native_absolute_paths(db, version);
    case CodeStep::RepairVaMisfiledAlbums:
      phase("repair_va_albums");
      run_repair_va_best_effort(db, version, repairs);
      return {};
    case CodeStep::AlbumMediaClassIdentity:
      phase("album_media_class_identity");
      return run_album_media_class_identity(db, version, repairs);
    case CodeStep::RepairIdentityFragments:
      phase("repair_identity_fragments");
      return run_repair_identity_fragments(db, version, repairs);
  }
  return {};
}

Status verify_foreign_key_check(sqlite::Database& db) {
  const std::string version(kAlbumMediaClassVersion);
  auto statement = db.prepare("PRAGMA foreign_key_check");
  if (!statement) {
    return step_failure(version, "prepare foreign_key_check: " + statement.error().message,
                        statement.error());
  }
  if (auto bound = statement->bind_all(); !bound) {
    return step_failure(version, "foreign_key_check query: " + bound.error().message, bound.error());
  }
  std::vector<std::string> violations;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return step_failure(version, "foreign_key_check collect: " + row.error().message, row.error());
    }
    if (!*row) break;
    violations.push_back(statement->get_text(0) + " rowid=" + statement->get_text(1) + " -> " +
                         statement->get_text(2));
  }
  if (violations.empty()) return {};
  std::string joined;
  for (const auto& v : violations) joined += (joined.empty() ? "" : "; ") + v;
  return step_failure(version, "foreign_key_check reported " + std::to_string(violations.size()) +
                                   " violation(s) after migration: " + joined);
}

// A waiter that found this run's heartbeat stale marks it aborted; the run then stops before
// its next migration instead of going on beside a second migrating process.
std::optional<std::string> abort_requested_by_peer(const std::filesystem::path& db_path) {
  auto state = migration_state::read_state(db_path);
  if (!state || state->status != migration_state::MigrationRunStatus::Aborted) return std::nullopt;
  if (state->pid != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  return state->abort_reason.value_or("aborted");
}

}  // namespace

Error step_failure(std::string_view version, std::string_view message,
                   const std::optional<Error>& cause) {
  std::string code(kStepFailureCode);
  if (cause && cause->code.starts_with("sqlite_")) code = cause->code;
  return Error("migration " + std::string(version) + " failed: " + std::string(message),
               std::move(code));
}

Error timed_out(std::string_view version, std::string_view phase) {
  return Error("migration " + std::string(version) + " timed out at phase " + std::string(phase),
               std::string(kTimedOutCode));
}

Error map_local_err(std::string_view version, std::string_view context, const Error& error) {
  return step_failure(version, std::string(context) + ": " + error.message, error);
}

std::vector<std::string> split_sql_statements(std::string_view sql) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= sql.size()) {
    const std::size_t end = sql.find(';', start);
    const std::string_view piece =
        ascii::trim(sql.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::optional<AddColumn> parse_add_column(std::string_view statement) {
  const std::string_view trimmed = ascii::trim(statement);
  const std::string lowered = ascii::lower(trimmed);
  constexpr std::string_view kAlter = "alter table ";
  constexpr std::string_view kAdd = " add column ";
  if (!lowered.starts_with(kAlter)) return std::nullopt;
  const std::size_t add = lowered.find(kAdd);
  if (add == std::string::npos || add < kAlter.size()) return std::nullopt;
  const std::string_view table = ascii::trim(trimmed.substr(kAlter.size(), add - kAlter.size()));
  const std::string_view rest = trimmed.substr(add + kAdd.size());
  const std::size_t space = rest.find(' ');
  const std::string_view column = ascii::trim(rest.substr(0, space));
  const std::string_view definition =
      space == std::string_view::npos ? std::string_view() : ascii::trim(rest.substr(space));
  if (table.empty() || column.empty() || definition.empty()) return std::nullopt;
  return AddColumn{std::string(table), std::string(column), std::string(definition)};
}

Result<bool> table_exists(sqlite::Database& db, std::string_view table) {
  return db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

Result<bool> column_exists(sqlite::Database& db, std::string_view table, std::string_view column) {
  auto count = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('" + doubled_quotes(table) + "') WHERE name = ?1",
      column);
  if (!count) return std::move(count).error();
  return *count > 0;
}

Status add_column_if_not_exists(sqlite::Database& db, std::string_view table,
                                std::string_view column, std::string_view definition) {
  auto exists = column_exists(db, table, column);
  if (!exists) return std::move(exists).error();
  if (*exists) return {};
  return db.exec("ALTER TABLE " + doubled_quotes(table) + " ADD COLUMN " + std::string(column) +
                 " " + std::string(definition));
}

Status set_foreign_keys_pragma(sqlite::Database& db, std::string_view version, bool on) {
  const std::string value = on ? "ON" : "OFF";
  if (auto set = db.exec("PRAGMA foreign_keys=" + value + ";"); !set) {
    return step_failure(version, "PRAGMA foreign_keys=" + value + ": " + set.error().message,
                        set.error());
  }
  return {};
}

Result<std::size_t> run_migrations_inner(sqlite::Database& db, const std::filesystem::path& db_path,
                                         CatalogRepairs* repairs) {
  const auto run_start = Clock::now();
  const std::uint64_t budget_secs = migration_state::watchdog_timeout_secs_for(db_path);

  const auto bootstrap_start = Clock::now();
  if (auto created = db.exec(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version TEXT PRIMARY KEY, "
          "applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
      !created) {
    return step_failure("schema_migrations_bootstrap", created.error().message, created.error());
  }
  emit_phase("schema migrations bootstrap", "schema_verify", millis_since(bootstrap_start),
             "schema_migrations_bootstrap");

  for (const auto& check : kPhantomChecks) {
    auto recorded = is_recorded(db, check.version);
    if (!recorded || !*recorded) continue;
    auto has_table = table_exists(db, check.table);
    if (!has_table) return from_sqlite(has_table.error());
    if (!*has_table) continue;
    auto has_column = column_exists(db, check.table, check.column);
    const std::string where = std::string(check.table) + "." + std::string(check.column);
    if (!has_column) {
      return step_failure(check.version,
                          "failed probing " + where + " for phantom repair: " +
                              has_column.error().message,
                          has_column.error());
    }
    if (*has_column) continue;
    if (auto removed = db.execute("DELETE FROM schema_migrations WHERE version = ?1", check.version);
        !removed) {
      return step_failure(check.version,
                          "failed unrecording phantom migration " + std::string(check.version) +
                              " (" + where + " missing): " + removed.error().message,
                          removed.error());
    }
    tracing::emit(tracing::Level::Info, kTargetMigrate,
                "unrecorded phantom migration — column missing, will re-apply",
                {{"version", std::string(check.version)},
                 {"table", std::string(check.table)},
                 {"column", std::string(check.column)}});
  }

  std::size_t applied = 0;
  for (const auto& migration : migrations()) {
    const std::string version(migration.version);
    auto recorded = is_recorded(db, version);
    if (!recorded) {
      return step_failure(version, "failed checking migration record: " + recorded.error().message,
                          recorded.error());
    }
    if (*recorded) continue;

    const auto step_start = Clock::now();
    if (static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(step_start - run_start).count()) >=
        budget_secs) {
      const std::string phase = "migration:" + version + ":watchdog";
      migration_state::mark_timed_out(db_path, version, phase);
      return timed_out(version, phase);
    }
    if (auto reason = abort_requested_by_peer(db_path)) {
      return step_failure(version, "run aborted by a waiting process: " + *reason);
    }
    migration_state::touch_phase(db_path, version, "migration:" + version + ":start");

    const bool is_albums_rebuild = migration.version == kAlbumMediaClassVersion;
    if (is_albums_rebuild) {
      if (auto off = set_foreign_keys_pragma(db, version, false); !off) return std::move(off).error();
    }
    {
      auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred);
      if (!transaction) {
        return step_failure(version,
                            "failed opening migration transaction: " + transaction.error().message,
                            transaction.error());
      }
      // Leaving this block without commit rolls the migration back.
      if (auto stepped = run_step(db, db_path, migration, repairs); !stepped) {
        return std::move(stepped).error();
      }
      migration_state::touch_phase(db_path, version, "migration:" + version + ":commit");
      if (auto inserted = db.execute("INSERT INTO schema_migrations(version) VALUES (?1)", version);
          !inserted) {
        return step_failure(version, "failed recording migration: " + inserted.error().message,
                            inserted.error());
      }
      if (auto committed = transaction->commit(); !committed) {
        return step_failure(version, "failed committing migration: " + committed.error().message,
                            committed.error());
      }
    }
    if (is_albums_rebuild) {
      if (auto checked = verify_foreign_key_check(db); !checked) return std::move(checked).error();
      if (auto on = set_foreign_keys_pragma(db, version, true); !on) return std::move(on).error();
    }
    ++applied;
    emit_phase("migration step applied", "migration_step", millis_since(step_start), version);
    tracing::emit(tracing::Level::Info, kTargetMigrate, "applied database migration",
                {{"version", version}, {"applied", applied}});
  }

  SchemaIntegrityReport report = verify_core_schema(db);
  if (!report.ok) {
    std::string list = "[";
    for (std::size_t i = 0; i < report.missing.size(); ++i) {
      list += (i == 0 ? "\"" : ", \"") + report.missing[i] + "\"";
    }
    list += "]";
    return step_failure("schema_verify_post_migrate",
                        "post-migration schema verify failed missing=" + list);
  }
  emit_phase("post-migration schema verify ok", "schema_verify", 0, "post_migrate_ok");
  return applied;
}

SchemaIntegrityReport verify_core_schema(sqlite::Database& db) {
  SchemaIntegrityReport report;
  for (const auto& [table, column] : kRequiredColumns) {
    auto exists = column_exists(db, table, column);
    const std::string where = std::string(table) + "." + std::string(column);
    if (!exists) {
      report.missing.push_back(where + " (probe error: " + exists.error().message + ")");
    } else if (!*exists) {
      report.missing.push_back(where);
    }
  }
  report.applied = db.query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations").value_or(0);
  report.expected = migrations().size();
  report.ok = report.missing.empty();
  return report;
}

std::string schema_integrity_user_message(const SchemaIntegrityReport& report) {
  if (report.ok) return {};
  if (report.applied == 0) {
    return "Your local library database was never upgraded to the current schema. Corvane will "
           "rebuild it automatically — your music files on disk are not affected.";
  }
  std::string joined;
  for (const auto& entry : report.missing) joined += (joined.empty() ? "" : ", ") + entry;
  return "Your local library database is missing required schema (" + joined +
         "). Corvane will rebuild the catalog automatically — your music files on disk are not "
         "affected.";
}

Status repair_native_absolute_paths(sqlite::Database& db, std::string_view label) {
  const std::string now = catalogue_now_text();
  struct FileRow {
    std::int64_t id;
    std::string absolute_path;
    std::optional<std::string> path_key;
  };
  std::vector<FileRow> rows;
  {
    auto statement = db.prepare("SELECT id, absolute_path, path_key FROM files");
    if (!statement) {
      return step_failure(label, "prepare files path repair: " + statement.error().message,
                          statement.error());
    }
    if (auto bound = statement->bind_all(); !bound) {
      return step_failure(label, "query files path repair: " + bound.error().message, bound.error());
    }
    for (;;) {
      auto row = statement->step();
      if (!row) {
        return step_failure(label, "collect files path repair: " + row.error().message, row.error());
      }
      if (!*row) break;
      rows.push_back(FileRow{statement->get<std::int64_t>(0), statement->get<std::string>(1),
                             statement->get<std::optional<std::string>>(2)});
    }
  }

  // Rows are only ever rewritten one by one: on this platform the storage form is the path as
  // it is, so no two rows (their paths are unique) can name the same file, and rows whose keys
  // happen to match (paths differing only by trailing slashes) are two rows, never merged.
  std::uint32_t files_repaired = 0;
  for (const auto& row : rows) {
    const std::string planned_path = paths::storage_path_string_from_lossy(row.absolute_path);
    const std::string planned_key = paths::canonical_path_key(planned_path);
    if (row.absolute_path == planned_path && row.path_key == planned_key) continue;
    auto updated = db.execute(
        "UPDATE files SET absolute_path = ?2, path_key = ?3, updated_at = ?4 WHERE id = ?1", row.id,
        planned_path, planned_key, now);
    if (!updated) {
      return step_failure(label,
                          "update files id=" + std::to_string(row.id) + ": " +
                              updated.error().message,
                          updated.error());
    }
    ++files_repaired;
  }

  std::uint32_t jobs_repaired = 0;
  {
    auto statement = db.prepare(
        "SELECT id, file_path FROM scan_jobs WHERE file_path IS NOT NULL AND TRIM(file_path) != ''");
    if (!statement) {
      return step_failure(label, "prepare scan_jobs path repair: " + statement.error().message,
                          statement.error());
    }
    std::vector<std::pair<std::int64_t, std::string>> jobs;
    for (;;) {
      auto row = statement->step();
      if (!row) {
        return step_failure(label, "collect scan_jobs path repair: " + row.error().message,
                            row.error());
      }
      if (!*row) break;
      jobs.emplace_back(statement->get<std::int64_t>(0), statement->get<std::string>(1));
    }
    for (const auto& [id, file_path] : jobs) {
      const std::string planned = paths::storage_path_string_from_lossy(file_path);
      if (planned == file_path) continue;
      auto updated = db.execute("UPDATE scan_jobs SET file_path = ?2 WHERE id = ?1", id, planned);
      if (!updated) {
        return step_failure(label,
                            "update scan_jobs.file_path id=" + std::to_string(id) + ": " +
                                updated.error().message,
                            updated.error());
      }
      ++jobs_repaired;
    }
  }

  tracing::emit(tracing::Level::Info, kTargetLibrary,
              "[library] migration 013: native absolute_path separator repair complete",
              {{"files_merged", "0"},
               {"files_repaired", files_repaired},
               {"jobs_repaired", jobs_repaired}});
  return {};
}

}  // namespace corvane::local::db::migrate
