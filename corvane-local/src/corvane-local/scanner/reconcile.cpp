// Files the catalogue lists but the disk no longer shows: setting them aside as missing (never
// deleting them), putting them back for another try, the reconciliation report of a scan and
// the row of a scan run that skipped its unchanged folder.

#include <limits>
#include <string>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"
#include "corvane-local/scanner/scan_reconciliation.hpp"

namespace corvane::local {
namespace {

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

using IdAndPath = std::pair<std::int64_t, std::string>;

Result<std::vector<IdAndPath>> read_file_refs(sqlite::Statement& statement) {
  return sql::collect<IdAndPath>(statement, [](const sqlite::Statement& s) -> Result<IdAndPath> {
    IdAndPath ref;
    if (auto read = s.read_all_checked(ref.first, ref.second); !read) {
      return std::move(read).error();
    }
    return ref;
  });
}

}  // namespace

Status LocalLibrary::set_aside_missing_file_on_connection(sqlite::Database& db, std::int64_t file_id,
                                                          std::string_view path,
                                                          std::string_view origin) {
  const std::string now = catalogue_now_text();
  if (auto files = db.execute("UPDATE files SET status = 'missing', updated_at = ?2 WHERE id = ?1",
                              file_id, now);
      !files) {
    return std::move(files).error();
  }
  if (auto tracks = db.execute(
          "UPDATE tracks SET status = 'missing', updated_at = ?2 WHERE file_id = ?1", file_id, now);
      !tracks) {
    return std::move(tracks).error();
  }
  if (auto skipped = scan_skips::insert_scan_skip_on_connection(
          db, std::nullopt, path, "not_found", "set aside at " + std::string(origin),
          scan_skips::ScanSkipCategory::Unreadable);
      !skipped) {
    return skipped;
  }
  tracing::emit(tracing::Level::Info, "corvane_local::freshness", "missing_file_set_aside",
                {{"file_id", file_id}, {"path", path}, {"phase", origin}});
  return {};
}

Status LocalLibrary::set_aside_missing_file(std::int64_t file_id, std::string_view path,
                                            std::string_view origin) const {
  DbConnectionGuard db = connection();
  return set_aside_missing_file_on_connection(*db, file_id, path, origin);
}

Result<std::uint32_t> LocalLibrary::retry_all_missing_files() const {
  struct MissingFile {
    std::int64_t id = 0;
    std::int64_t folder_id = 0;
    std::string absolute_path;
  };
  std::vector<MissingFile> missing;
  {
    auto reader = read_connection();
    auto statement = reader->prepare(
        "SELECT id, folder_id, absolute_path FROM files WHERE status = 'missing' ORDER BY id");
    if (!statement) return std::move(statement).error();
    auto rows = sql::collect<MissingFile>(*statement, [](const sqlite::Statement& s) -> Result<MissingFile> {
      MissingFile f;
      if (auto read = s.read_all_checked(f.id, f.folder_id, f.absolute_path); !read) {
        return std::move(read).error();
      }
      return f;
    });
    if (!rows) return std::move(rows).error();
    missing = std::move(*rows);
  }
  std::uint32_t count = 0;
  {
    DbConnectionGuard db = connection();
    const std::string now = catalogue_now_text();
    for (const MissingFile& file : missing) {
      if (auto r = db->execute("UPDATE files SET status = 'present', updated_at = ?2 WHERE id = ?1",
                               file.id, now);
          !r) {
        return std::move(r).error();
      }
      if (auto r = db->execute(
              "UPDATE tracks SET status = 'present', updated_at = ?2 WHERE file_id = ?1", file.id, now);
          !r) {
        return std::move(r).error();
      }
      if (auto r = db->execute(
              "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4) ON CONFLICT DO NOTHING",
              file.folder_id, file.id, file.absolute_path, now);
          !r) {
        return std::move(r).error();
      }
      if (auto r = scan_skips::resolve_scan_skip_on_connection(*db, file.absolute_path); !r) {
        return std::move(r).error();
      }
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
  }
  if (count > 0) {
    tracing::emit(tracing::Level::Info, "corvane_local::scan", "retry-all re-enqueued missing file(s)",
                  {{"retried", count}});
  }
  return count;
}

Result<ScanReconciliationReport> LocalLibrary::compute_scan_reconciliation(
    const std::vector<std::int64_t>& folder_ids, std::int64_t expected, std::uint32_t skipped,
    std::int64_t failed) const {
  ScanReconciliationReport report;
  report.expected = expected;
  report.skipped = skipped;
  report.failed = failed;
  {
    auto reader = read_connection();
    auto open = reader->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
    if (!open) return std::move(open).error();
    report.unresolved_skips = *open;
  }
  if (!folder_ids.empty()) {
    auto pending = pending_read_tags_file_count_for_folder_ids(folder_ids);
    if (!pending) return std::move(pending).error();
    report.pending_read = std::max<std::int64_t>(*pending, 0);
  }
  report.indexed = sat_sub(sat_sub(sat_sub(sat_sub(expected, report.pending_read), report.skipped),
                                   report.unresolved_skips),
                           report.failed);
  report.accounted = sat_add(sat_add(sat_add(report.skipped, report.failed), report.unresolved_skips),
                             report.indexed);
  report.delta = sat_sub(expected, report.accounted);
  if (folder_ids.empty()) return report;

  constexpr std::int64_t kSampleLimit = 50;
  {
    auto reader = read_connection();
    auto statement = reader->prepare(
        "SELECT DISTINCT f.id, COALESCE(NULLIF(j.file_path, ''), f.absolute_path) "
        "FROM scan_jobs j INNER JOIN files f ON f.id = j.file_id "
        "WHERE j.folder_id IN (" + sql::placeholders(folder_ids.size()) + ") "
        "AND j.job_type = 'read_tags' AND (j.status = 'pending' OR j.status = 'running') LIMIT " + std::to_string(kSampleLimit));
    if (!statement) return std::move(statement).error();
    if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) return std::move(bound).error();
    auto rows = read_file_refs(*statement);
    if (!rows) return std::move(rows).error();
    report.missing_files = std::move(*rows);
  }
  if (report.delta != 0) {
    auto reader = read_connection();
    auto statement = reader->prepare(
        "SELECT f.id, f.absolute_path FROM files f "
        "WHERE f.folder_id IN (" + sql::placeholders(folder_ids.size()) + ") "
        "AND f.status = 'present' "
        "AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id AND t.status = 'present') "
        "AND NOT EXISTS (SELECT 1 FROM scan_skips ss WHERE ss.file_path = f.absolute_path "
        "AND ss.resolved_at IS NULL) LIMIT " + std::to_string(kSampleLimit));
    if (!statement) return std::move(statement).error();
    if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) return std::move(bound).error();
    auto rows = read_file_refs(*statement);
    if (!rows) return std::move(rows).error();
    for (auto& row : *rows) {
      bool known = false;
      for (const auto& listed : report.missing_files) known = known || listed.first == row.first;
      if (known) continue;
      report.missing_files.push_back(std::move(row));
      if (static_cast<std::int64_t>(report.missing_files.size()) >= kSampleLimit) break;
    }
  }
  return report;
}

Result<std::size_t> LocalLibrary::record_reconciliation_gaps(
    const std::vector<std::pair<std::int64_t, std::string>>& gaps, std::string_view detail) const {
  for (const auto& [file_id, path] : gaps) {
    std::optional<std::int64_t> folder_id;
    {
      auto reader = read_connection();
      auto found = reader->query_optional<std::int64_t>("SELECT folder_id FROM files WHERE id = ?1",
                                                        file_id);
      if (!found) return std::move(found).error();
      folder_id = *found;
    }
    const std::optional<std::int64_t> run =
        folder_id ? scan_skips::active_scan_run_id(scan_session(), *folder_id) : std::nullopt;
    if (auto recorded = scan_skips::record_scan_skip(*this, run, path, "reconciliation_gap", detail,
                                                     scan_skips::ScanSkipCategory::Other);
        !recorded) {
      return std::move(recorded).error();
    }
  }
  return gaps.size();
}

Result<std::int64_t> LocalLibrary::count_files_with_error_status() const {
  auto reader = read_connection();
  return reader->query_one<std::int64_t>("SELECT COUNT(*) FROM files WHERE status = 'error'");
}

Result<model::ScanRun> LocalLibrary::record_freshness_only_scan_run(std::int64_t folder_id,
                                                                    std::int64_t present_files) const {
  const std::string now = catalogue_now_text();
  DbConnectionGuard db = connection();
  if (auto inserted = db->execute(
          "INSERT INTO scan_runs( folder_id, started_at, finished_at, status, files_found, "
          "files_added, files_updated, files_skipped, files_failed, files_removed, dirs_skipped "
          ") VALUES (?1, ?2, ?3, 'complete', ?4, 0, 0, ?4, 0, 0, 0)",
          folder_id, now, now, present_files);
      !inserted) {
    return std::move(inserted).error();
  }
  const std::int64_t id = db->last_insert_rowid();
  auto row = latest_scan_run(id);
  if (!row) return std::move(row).error();
  if (!row->has_value()) return errors::not_found("scan run", id);
  return std::move(**row);
}

}  // namespace corvane::local
