#include "corvane-local/scanner/recovery_mark.hpp"

#include <string>

#include "corvane-local/library.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::recovery_mark {
namespace {

std::string member(std::int64_t folder_id) { return "," + std::to_string(folder_id) + ","; }

// What the scan start's sweep and requeue would take up in the folder, as one test.
Result<bool> something_to_recover(sqlite::Database& db, std::int64_t folder_id) {
  return db.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM files f WHERE f.folder_id = ?1 AND f.status = 'present' "
      "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
      "AND NOT EXISTS (SELECT 1 FROM staged_tags st WHERE st.file_id = f.id) "
      "AND NOT EXISTS (SELECT 1 FROM scan_jobs sj WHERE sj.file_id = f.id "
      "AND sj.job_type = 'read_tags' AND sj.status IN ('pending', 'running'))) "
      "OR EXISTS (SELECT 1 FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'failed' "
      "AND (last_error = 'persist_refused_during_reclaim' OR last_error = 'abandoned_by_fence' "
      "OR last_error LIKE '%persist refused%') "
      "AND last_error != 'requeued_after_generation_bump' AND last_error != 'stale_generation' "
      "AND folder_id = ?1 AND file_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.file_id = scan_jobs.file_id))",
      folder_id);
}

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

Status note_folders_with_nothing_to_recover(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  for (std::int64_t folder_id : folder_ids) {
    DbConnectionGuard db = library.connection();
    auto clear = folders_clear(*db, {folder_id});
    if (!clear) return std::move(clear).error();
    if (*clear) continue;
    // Stored before the look: a write between the look and now has deleted it again.
    if (auto noted = note_folder_clear(*db, folder_id); !noted) return noted;
    auto found = something_to_recover(*db, folder_id);
    if (!found || *found) {
      (void)forget(*db);
      if (!found) return std::move(found).error();
      return {};
    }
  }
  return {};
}

}  // namespace corvane::local::scanner::recovery_mark
