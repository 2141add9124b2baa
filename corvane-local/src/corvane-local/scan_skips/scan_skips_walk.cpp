#include "corvane-local/scan_skips/scan_skips_walk.hpp"

#include <limits>
#include <optional>
#include <string>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"

namespace corvane::local::scan_skips {
namespace {

}  // namespace

ScanSkipCategory category_for_io_error(std::string_view error_text) {
  const std::string lowered = ascii::lower(error_text);
  if (lowered.find("timed out") != std::string::npos) return ScanSkipCategory::Timeout;
  if (lowered.find("permission") != std::string::npos) return ScanSkipCategory::Permission;
  if (lowered.find("denied") != std::string::npos) return ScanSkipCategory::Permission;
  return ScanSkipCategory::Unreadable;
}

Status resolve_scan_skip_on_connection(sqlite::Database& db, std::string_view file_path) {
  if (ascii::is_blank(file_path)) return {};
  auto updated = db.execute(
      "UPDATE scan_skips SET resolved_at = ?1 WHERE file_path = ?2 AND resolved_at IS NULL",
      catalogue_now_text(), file_path);
  if (!updated) return std::move(updated).error();
  return {};
}

Status resolve_scan_skip_for_path(const LocalLibrary& library, std::string_view file_path) {
  if (ascii::is_blank(file_path)) return {};
  DbConnectionGuard db = library.connection();
  return resolve_scan_skip_on_connection(*db, file_path);
}

Result<std::uint32_t> requeue_unresolved_tag_error_scan_skips_for_folders(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return std::uint32_t{0};
  std::vector<std::int64_t> skip_ids;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT ss.id FROM scan_skips ss "
        "INNER JOIN files f ON f.absolute_path = ss.file_path OR f.path_key = ss.file_path "
        "WHERE ss.resolved_at IS NULL AND ss.category = 'tag_error' "
        "AND ss.reason_code NOT IN ('tag_parse_parked') AND f.folder_id IN (" +
        sql::placeholders(folder_ids.size()) + ") ORDER BY ss.id");
    if (!statement) return std::move(statement).error();
    if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) {
      return std::move(bound).error();
    }
    auto ids = sql::collect<std::int64_t>(
        *statement, [](const sqlite::Statement& s) -> Result<std::int64_t> { return s.read<std::int64_t>(0); });
    if (!ids) return std::move(ids).error();
    skip_ids = std::move(*ids);
  }
  std::uint32_t count = 0;
  for (std::int64_t id : skip_ids) {
    auto retried = retry_scan_skip(library, id);
    if (!retried) return std::move(retried).error();
    if (*retried && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  if (count > 0) {
    std::string ids_text;
    for (std::int64_t id : folder_ids) {
      if (!ids_text.empty()) ids_text += ",";
      ids_text += std::to_string(id);
    }
    tracing::emit(tracing::Level::Info, "corvane_local::scan",
                  "re-enqueued read_tags for unresolved tag_error scan_skips",
                  {{"retried", count}, tracing::Field::debug("folder_ids", "[" + ids_text + "]")});
  }
  return count;
}

}  // namespace corvane::local::scan_skips
