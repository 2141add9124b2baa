#include "corvane-local/db/sqlite_now.hpp"

namespace corvane::local::sqlite_now {

Result<std::string> now_text(sqlite::Database& db) {
  return db.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
}

}  // namespace corvane::local::sqlite_now
