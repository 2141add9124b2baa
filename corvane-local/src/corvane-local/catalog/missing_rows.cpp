#include "corvane-local/catalog/missing_rows.hpp"

#include <string>

namespace corvane::local::missing_rows {

Result<std::int64_t> delete_missing_tracks(sqlite::Database& db) {
  return db.execute(
      "DELETE FROM tracks WHERE file_id IN (SELECT id FROM files WHERE status = 'missing') OR status = 'missing'");
}

Result<std::int64_t> resolve_missing_file_skips(sqlite::Database& db, std::string_view resolved_at) {
  return db.execute(
      "UPDATE scan_skips SET resolved_at = ?1 WHERE resolved_at IS NULL AND (reason_code = 'not_found' OR "
      "file_path IN (SELECT absolute_path FROM files WHERE status = 'missing'))",
      std::string(resolved_at));
}

Result<std::int64_t> delete_missing_files(sqlite::Database& db) {
  return db.execute("DELETE FROM files WHERE status = 'missing'");
}

}  // namespace corvane::local::missing_rows
