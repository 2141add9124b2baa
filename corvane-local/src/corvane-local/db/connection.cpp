#include "corvane-local/db/connection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/ascii.hpp"
#include "corvane-local/config.hpp"
#include "common/tracing.hpp"

namespace corvane::local::db {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{15'000};

// A writer's inserts reach index pages all over the catalogue (titles, sort titles, artist
// links), and a sweep's transaction touches more of them than SQLite's default 2 MB holds, so
// each later visit would read the page again. A fixed cap, not one that follows the catalogue's
// size: a large library costs no more memory than this.
constexpr std::string_view kWriteCache = "PRAGMA cache_size = -8192";
// A log a long walk let grow (see WalCheckpointer) is cut back to about its usual bound once it
// starts over, rather than keeping its largest size on disk.
constexpr std::string_view kLogSizeLimit = "PRAGMA journal_size_limit = 33554432";

}  // namespace

int write_open_flags() {
  return sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate | sqlite::open_flags::kUri |
         sqlite::open_flags::kNoMutex;
}

Result<sqlite::Database> open_connection(const std::filesystem::path& db_path) {
  if (auto dir = config::ensure_parent_dir(db_path); !dir) return std::move(dir).error();
  auto db = sqlite::Database::open(db_path.string(), write_open_flags());
  if (!db) return std::move(db).error();
  // The busy timeout first: switching to WAL takes a lock too, and another connection's brief
  // hold must make it wait rather than fail at once with "database is locked".
  if (auto s = db->set_busy_timeout(kBusyTimeout); !s) return std::move(s).error();
  if (auto s = db->set_journal_mode_wal(); !s) return std::move(s).error();
  if (auto s = db->set_synchronous_normal(); !s) return std::move(s).error();
  if (auto s = db->set_foreign_keys(true); !s) return std::move(s).error();
  // Savepoint journals stay in memory: the scan opens a savepoint per file and many statements
  // that open one of their own, and a journal on disk costs a write call per journalled page.
  if (auto s = db->exec("PRAGMA temp_store = MEMORY"); !s) return std::move(s).error();
  if (auto s = db->exec(kWriteCache); !s) return std::move(s).error();
  if (auto s = db->exec(kLogSizeLimit); !s) return std::move(s).error();
  return db;
}

Result<sqlite::Database> open_read_connection(const std::filesystem::path& db_path) {
  auto db = sqlite::Database::open(db_path.string(),
                                   sqlite::open_flags::kReadOnly | sqlite::open_flags::kUri);
  if (!db) return std::move(db).error();
  if (auto s = db->set_busy_timeout(kBusyTimeout); !s) return std::move(s).error();
  if (auto s = db->set_foreign_keys(true); !s) return std::move(s).error();
  if (auto s = db->set_query_only(true); !s) return std::move(s).error();

  auto mode = db->pragma_text("journal_mode");
  const std::string journal_mode = mode ? *mode : std::string("unknown");
  if (!ascii::iequals(journal_mode, "wal")) {
    tracing::emit(tracing::Level::Warn, "corvane_local::db",
                "read connection opened without WAL journal — concurrent scan reads may block",
                {{"journal_mode", journal_mode}, {"path", db_path.string()}});
  }
  return db;
}

}  // namespace corvane::local::db
