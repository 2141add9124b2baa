#include "corvane-local/db/library_meta_values.hpp"

namespace corvane::local::library_meta_values {

Result<std::optional<std::string>> read_value(sqlite::Database& db, std::string_view key) {
  return db.query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1", std::string(key));
}

Status upsert_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto ran = db.execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::string(key), std::string(value));
  if (!ran) return std::move(ran).error();
  return {};
}

Status delete_value(sqlite::Database& db, std::string_view key) {
  auto deleted = db.execute("DELETE FROM library_meta WHERE key = ?1", std::string(key));
  if (!deleted) return std::move(deleted).error();
  return {};
}

}  // namespace corvane::local::library_meta_values
