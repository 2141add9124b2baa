// Retrying skipped files: one skip at a time, and the passes over a category of open skips.

#include <limits>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::scan_skips {
namespace {

// Collects the ids on the read connection and lets it go before the first retry, which takes
// the write connection.
Result<std::uint32_t> retry_selected(const LocalLibrary& library, std::string_view selection,
                                     std::optional<std::string_view> message) {
  std::vector<std::int64_t> ids;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(selection);
    if (!statement) return std::move(statement).error();
    auto read = sql::collect<std::int64_t>(
        *statement, [](const sqlite::Statement& s) { return s.read<std::int64_t>(0); });
    if (!read) return std::move(read).error();
    ids = std::move(*read);
  }
  std::uint32_t count = 0;
  for (std::int64_t id : ids) {
    auto retried = retry_scan_skip(library, id);
    if (!retried) return std::move(retried).error();
    if (*retried && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  if (count > 0 && message) {
    tracing::emit(tracing::Level::Info, "corvane_local::scan", *message, {{"retried", count}});
  }
  return count;
}

}  // namespace

Result<bool> retry_scan_skip(const LocalLibrary& library, std::int64_t skip_id) {
  std::optional<std::string> path;
  {
    auto reader = library.read_connection();
    auto found = reader->query_optional<std::string>(
        "SELECT file_path FROM scan_skips WHERE id = ?1 AND resolved_at IS NULL", skip_id);
    if (!found) return std::move(found).error();
    path = std::move(*found);
  }
  if (!path) return false;
  DbConnectionGuard db = library.connection();
  std::int64_t file_id = 0;
  std::int64_t folder_id = 0;
  {
    auto statement = db->prepare(
        "SELECT id, folder_id FROM files WHERE absolute_path = ?1 OR path_key = ?1 "
        "ORDER BY id LIMIT 1");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(*path); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return false;
    if (auto read = statement->read_all(file_id, folder_id); !read) return std::move(read).error();
  }
  const std::string now = catalogue_now_text();
  auto queued = db->execute(
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4) ON CONFLICT DO NOTHING",
      folder_id, file_id, *path, now);
  if (!queued) return std::move(queued).error();
  auto resolved = db->execute("UPDATE scan_skips SET resolved_at = ?1 WHERE id = ?2", now, skip_id);
  if (!resolved) return std::move(resolved).error();
  return true;
}

Result<std::uint32_t> retry_all_unresolved_timeout_scan_skips(const LocalLibrary& library) {
  return retry_selected(
      library,
      "SELECT id FROM scan_skips WHERE resolved_at IS NULL AND category = 'timeout' ORDER BY id",
      "post-scan timeout retry pass enqueued read_tags job(s)");
}

Result<std::uint32_t> retry_all_unresolved_tag_error_scan_skips(const LocalLibrary& library) {
  return retry_selected(library,
                        "SELECT id FROM scan_skips WHERE resolved_at IS NULL AND category = "
                        "'tag_error' AND reason_code NOT IN ('tag_parse_parked') ORDER BY id",
                        "post-scan tag_error retry pass enqueued read_tags job(s)");
}

Result<std::uint32_t> retry_all_tag_error_scan_skips_including_terminal(const LocalLibrary& library) {
  return retry_selected(
      library,
      "SELECT id FROM scan_skips WHERE resolved_at IS NULL AND category = 'tag_error' ORDER BY id",
      std::nullopt);
}

}  // namespace corvane::local::scan_skips
