#include "local_library/folder_scanner/library_index.hpp"

#include <chrono>
#include <system_error>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"

namespace corvane::library_index {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::library_index";

constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS schema_version (
                version INTEGER PRIMARY KEY,
                applied_at INTEGER NOT NULL
            );

            CREATE TABLE IF NOT EXISTS file_index (
                file_path TEXT PRIMARY KEY NOT NULL,
                source_id TEXT NOT NULL,
                mtime_ns INTEGER NOT NULL,
                size_bytes INTEGER NOT NULL,
                last_scanned_at INTEGER NOT NULL,
                scan_run_id TEXT NOT NULL
            );

            CREATE INDEX IF NOT EXISTS idx_file_index_source
                ON file_index(source_id);
            CREATE INDEX IF NOT EXISTS idx_file_index_scan_run
                ON file_index(source_id, scan_run_id);)";

constexpr std::string_view kLookup = R"(SELECT file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id
                 FROM file_index WHERE file_path = ?1)";

constexpr std::string_view kUpsert = R"(INSERT INTO file_index
                 (file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id)
                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)
                 ON CONFLICT(file_path) DO UPDATE SET
                   source_id = excluded.source_id,
                   mtime_ns = excluded.mtime_ns,
                   size_bytes = excluded.size_bytes,
                   last_scanned_at = excluded.last_scanned_at,
                   scan_run_id = excluded.scan_run_id)";

constexpr std::string_view kMarkSeen = R"(UPDATE file_index SET scan_run_id = ?1, last_scanned_at = ?2
                 WHERE file_path = ?3)";

Error sqlite_error(const Error& error) { return Error("sqlite: " + error.message, error.code); }

template <typename T>
Result<T> sqlite_result(Result<T> result) {
  if (result) return result;
  return sqlite_error(result.error());
}

Status sqlite_status(Status status) {
  if (status) return status;
  return sqlite_error(status.error());
}

std::int64_t now_unix_seconds() {
  return std::max<std::int64_t>(0, time::unix_seconds(std::chrono::system_clock::now()));
}

// Runs `body` inside one deferred transaction; the first failure rolls everything back.
template <typename Body>
Status in_transaction(sqlite::Database& db, Body&& body) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred);
  if (!transaction) return sqlite_error(transaction.error());
  if (auto ran = body(); !ran) {
    (void)transaction->rollback();
    return ran;
  }
  return sqlite_status(transaction->commit());
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

bool is_damaged_database(const Error& error) {
  return error.code == "sqlite_corrupt" || error.code == "sqlite_notadb";
}

LibraryIndex::LibraryIndex(LibraryIndex&& other) noexcept
    : path_(std::move(other.path_)), db_(std::move(other.db_)) {}

LibraryIndex& LibraryIndex::operator=(LibraryIndex&& other) noexcept {
  path_ = std::move(other.path_);
  db_ = std::move(other.db_);
  return *this;
}

Status LibraryIndex::ensure_schema(sqlite::Database& db) {
  if (auto made = db.exec(kSchema); !made) return sqlite_error(made.error());
  auto count = db.query_one<std::int64_t>("SELECT COUNT(*) FROM schema_version WHERE version = ?1",
                                          static_cast<std::int64_t>(kSchemaVersion));
  if (!count) return sqlite_error(count.error());
  if (*count > 0) return {};
  auto inserted = db.execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?1, ?2)",
                             static_cast<std::int64_t>(kSchemaVersion), now_unix_seconds());
  if (!inserted) return sqlite_error(inserted.error());
  return {};
}

Result<LibraryIndex> LibraryIndex::open(const std::filesystem::path& directory,
                                        std::chrono::milliseconds busy_timeout) {
  if (auto made = fs::create_private_dirs(directory); !made) {
    return Error("io: " + made.error().message, std::string(kIoCode));
  }
  const std::filesystem::path path = directory / kIndexFileName;
  auto opened = sqlite::Database::open(path.string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate |
                                                          sqlite::open_flags::kUri | sqlite::open_flags::kNoMutex);
  if (!opened) return sqlite_error(opened.error());
  sqlite::Database db = std::move(*opened);
  if (auto busy = db.set_busy_timeout(busy_timeout); !busy) return sqlite_error(busy.error());
  if (auto wal = db.set_journal_mode_wal(); !wal) return sqlite_error(wal.error());
  if (auto synchronous = db.set_synchronous_normal(); !synchronous) return sqlite_error(synchronous.error());
  if (auto keys = db.set_foreign_keys(true); !keys) return sqlite_error(keys.error());
  if (auto temp = db.exec("PRAGMA temp_store = MEMORY"); !temp) return sqlite_error(temp.error());
  if (auto schema = ensure_schema(db); !schema) return std::move(schema).error();
  return LibraryIndex(path, std::move(db));
}

Result<std::optional<IndexEntry>> LibraryIndex::lookup(std::string_view file_path) {
  std::lock_guard lock(mutex_);
  auto statement = db_.prepare(kLookup);
  if (!statement) return sqlite_error(statement.error());
  if (auto bound = statement->bind_all(file_path); !bound) return sqlite_error(bound.error());
  auto has_row = statement->step();
  if (!has_row) return sqlite_error(has_row.error());
  if (!*has_row) return std::optional<IndexEntry>();
  IndexEntry entry;
  if (auto read = statement->read_all_checked(entry.file_path, entry.source_id, entry.mtime_ns,
                                              entry.size_bytes, entry.last_scanned_at, entry.scan_run_id);
      !read) {
    return sqlite_error(read.error());
  }
  return std::optional<IndexEntry>(std::move(entry));
}

Status LibraryIndex::upsert_batch(const std::vector<IndexEntry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Status {
    for (const IndexEntry& entry : entries) {
      auto ran = db_.execute(kUpsert, entry.file_path, entry.source_id, entry.mtime_ns, entry.size_bytes,
                             entry.last_scanned_at, entry.scan_run_id);
      if (!ran) return sqlite_error(ran.error());
    }
    return {};
  });
}

Status LibraryIndex::mark_seen(std::string_view scan_run_id, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const std::int64_t now = now_unix_seconds();
  std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> Status {
    for (const std::string& path : paths) {
      auto ran = db_.execute(kMarkSeen, scan_run_id, now, path);
      if (!ran) return sqlite_error(ran.error());
    }
    return {};
  });
}

std::optional<LibraryIndex> open_with_recovery(const std::filesystem::path& directory,
                                               std::chrono::milliseconds busy_timeout) {
  auto opened = LibraryIndex::open(directory, busy_timeout);
  if (opened) return std::move(*opened);
  CORVANE_LOG_WARN(kTarget, "[LibraryIndex] open failed: {}. Attempting recovery.", opened.error().message);
  // A busy, unreadable or full index still holds what earlier scans learnt: keep it and scan
  // in full this time. Only a damaged file is replaced.
  if (!is_damaged_database(opened.error())) {
    CORVANE_LOG_ERROR(kTarget, "[LibraryIndex] recovery failed: {}. Falling back to full scans.",
                      "index kept: the failure does not show a damaged file");
    return std::nullopt;
  }
  const std::filesystem::path path = directory / kIndexFileName;
  remove_quietly(path);
  remove_quietly(directory / "library_index.db-wal");
  remove_quietly(directory / "library_index.db-shm");
  auto reopened = LibraryIndex::open(directory, busy_timeout);
  if (reopened) {
    CORVANE_LOG_INFO(kTarget, "[LibraryIndex] recovery succeeded — fresh index created.");
    return std::move(*reopened);
  }
  CORVANE_LOG_ERROR(kTarget, "[LibraryIndex] recovery failed: {}. Falling back to full scans.",
                    reopened.error().message);
  return std::nullopt;
}

std::string normalize_path(std::string_view path_bytes) {
  std::string text = utf8::to_valid_utf8(path_bytes);
  while (!text.empty() && text.back() == '/') text.pop_back();
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return icu::to_lower(text);
}

}  // namespace corvane::library_index
