#include "corvane-local/scanner/recovery_mark.hpp"

#include <string>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::recovery_mark {
namespace {

std::string member(std::int64_t folder_id) { return "," + std::to_string(folder_id) + ","; }

}  // namespace

Result<bool> folders_clear(sqlite::Database& db, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return false;
  auto value = db.query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1", std::string(kKey));
  if (!value) return std::move(value).error();
  if (!*value) return false;
  for (std::int64_t folder_id : folder_ids) {
    if ((*value)->find(member(folder_id)) == std::string::npos) return false;
  }
  return true;
}

Status note_folder_clear(sqlite::Database& db, std::int64_t folder_id) {
  auto stored = db.execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "CASE WHEN instr(value, ?2) > 0 THEN value ELSE value || substr(?2, 2) END",
      std::string(kKey), member(folder_id));
  if (!stored) return std::move(stored).error();
  return {};
}

Status forget(sqlite::Database& db) {
  auto removed = db.execute("DELETE FROM library_meta WHERE key = ?1", std::string(kKey));
  if (!removed) return std::move(removed).error();
  return {};
}

}  // namespace corvane::local::scanner::recovery_mark
