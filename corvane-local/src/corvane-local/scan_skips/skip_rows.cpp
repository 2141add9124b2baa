#include "corvane-local/scan_skips/skip_rows.hpp"

#include "corvane-local/db/counted_reads.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scan_skips {

Result<std::int64_t> delete_skips_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.execute(
      "DELETE FROM scan_skips WHERE file_path IN (SELECT absolute_path FROM files WHERE id = ?1 "
      "UNION SELECT path_key FROM files WHERE id = ?1)",
      file_id);
}

Result<std::int64_t> count_unresolved_skips(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
}

Result<std::int64_t> count_unresolved_tag_error_skips(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL AND category = 'tag_error'");
}

}  // namespace corvane::local::scan_skips
