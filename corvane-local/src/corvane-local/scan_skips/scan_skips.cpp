#include "corvane-local/scan_skips/scan_skips.hpp"

#include <limits>
#include <mutex>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/poison_mutex.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_ignore.hpp"

namespace corvane::local::scan_skips {
namespace {

constexpr std::size_t kListedDetailChars = 512;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::string_view category_text(ScanSkipCategory category) {
  switch (category) {
    case ScanSkipCategory::Unreadable: return "unreadable";
    case ScanSkipCategory::TagError: return "tag_error";
    case ScanSkipCategory::Timeout: return "timeout";
    case ScanSkipCategory::Permission: return "permission";
    case ScanSkipCategory::Other: return "other";
  }
  return "other";
}

std::optional<ScanSkipCategory> category_from_text(std::string_view text) {
  for (auto category : {ScanSkipCategory::Unreadable, ScanSkipCategory::TagError,
                        ScanSkipCategory::Timeout, ScanSkipCategory::Permission,
                        ScanSkipCategory::Other}) {
    if (category_text(category) == text) return category;
  }
  return std::nullopt;
}

ScanSkipCategory category_from_reason_code(std::string_view code) {
  for (std::string_view c : {"timeout", "watchdog", "io_timeout", "dir_timeout"}) {
    if (code == c) return ScanSkipCategory::Timeout;
  }
  for (std::string_view c : {"tag_read", "tag_parse", "invalid_tag", "tag_parse_parked"}) {
    if (code == c) return ScanSkipCategory::TagError;
  }
  for (std::string_view c : {"io_error", "not_found", "unreadable"}) {
    if (code == c) return ScanSkipCategory::Unreadable;
  }
  if (code == "permission" || code == "permission_denied") return ScanSkipCategory::Permission;
  return ScanSkipCategory::Other;
}

std::optional<std::string> truncate_scan_skip_reason_detail(std::optional<std::string> detail) {
  if (!detail) return detail;
  std::size_t characters = 0;
  std::size_t cut = std::string::npos;  // byte offset where the 512th character starts
  for (std::size_t i = 0; i < detail->size(); ++i) {
    if (is_utf8_continuation((*detail)[i])) continue;
    if (characters == kListedDetailChars - 1) cut = i;
    if (++characters > kListedDetailChars) {
      detail->resize(cut);
      detail->append("\u2026");
      return detail;
    }
  }
  return detail;
}

// ---- active scan runs ----

std::optional<std::int64_t> active_scan_run_id(scanner::ScanSession& session, std::int64_t folder_id) {
  auto runs = session.active_scan_runs.lock_checked();
  if (!runs) return std::nullopt;
  auto found = (*runs)->find(folder_id);
  if (found == (*runs)->end()) return std::nullopt;
  return found->second;
}

void set_active_scan_run_map(scanner::ScanSession& session, std::map<std::int64_t, std::int64_t> runs) {
  auto locked = session.active_scan_runs.lock_checked();
  if (locked) **locked = std::move(runs);
}

void clear_active_scan_run_map(scanner::ScanSession& session) {
  auto locked = session.active_scan_runs.lock_checked();
  if (locked) (*locked)->clear();
}

void clear_active_scan_runs_for(scanner::ScanSession& session, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return;
  auto locked = session.active_scan_runs.lock_checked();
  if (!locked) return;
  for (std::int64_t id : folder_ids) (*locked)->erase(id);
}

void set_active_scan_run(scanner::ScanSession& session, std::int64_t folder_id, std::int64_t scan_run_id) {
  auto locked = session.active_scan_runs.lock_checked();
  if (locked) (**locked)[folder_id] = scan_run_id;
}

void clear_active_scan_run(scanner::ScanSession& session, std::int64_t folder_id) {
  clear_active_scan_runs_for(session, {folder_id});
}

// ---- recording and resolving ----

Status insert_scan_skip_on_connection(sqlite::Database& db, std::optional<std::int64_t> scan_run_id,
                                      std::string_view file_path, std::string_view reason_code,
                                      std::string_view reason_detail, ScanSkipCategory category) {
  const std::string now = catalogue_now_text();
  auto updated = db.execute(
      "UPDATE scan_skips SET scan_run_id = ?1, reason_code = ?2, reason_detail = ?3, "
      "category = ?4, last_seen_at = ?5 WHERE file_path = ?6 AND resolved_at IS NULL",
      scan_run_id, reason_code, reason_detail, category_text(category), now, file_path);
  if (!updated) return std::move(updated).error();
  if (*updated > 0) return {};
  auto inserted = db.execute(
      "INSERT INTO scan_skips(scan_run_id, file_path, reason_code, reason_detail, category, "
      "first_seen_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      scan_run_id, file_path, reason_code, reason_detail, category_text(category), now);
  if (!inserted) return std::move(inserted).error();
  return {};
}

Status record_scan_skip(const LocalLibrary& library, std::optional<std::int64_t> scan_run_id,
                        std::string_view file_path, std::string_view reason_code,
                        std::string_view reason_detail, ScanSkipCategory category) {
  if (ascii::is_blank(file_path)) return {};
  // A directory that timed out is recorded whatever its name: the walk never saw inside it.
  if (reason_code != "dir_timeout" &&
      scanner::is_walk_ignored_path(std::filesystem::path(std::string(file_path)))) {
    return {};
  }
  DbConnectionGuard db = library.connection();
  return insert_scan_skip_on_connection(*db, scan_run_id, file_path, reason_code, reason_detail,
                                        category);
}

Status record_post_scan_gated_unstable(const LocalLibrary& library,
                                       const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return {};
  std::optional<std::int64_t> run;
  for (std::int64_t folder : folder_ids) {
    if ((run = active_scan_run_id(library.scan_session(), folder))) break;
  }
  // The marker names a batch, not a file, so the walk's ignore rule (which would drop any
  // name without an audio extension) does not apply to it.
  DbConnectionGuard db = library.connection();
  return insert_scan_skip_on_connection(
      *db, run, "<scan_batch:" + std::to_string(folder_ids.size()) + ">",
      "post_scan_gated_unstable",
      "drain quiescence UnstableSkipGate — v114 gate, reconciliation, and post-scan mutators "
      "skipped",
      ScanSkipCategory::Other);
}

Result<std::uint64_t> resolve_recovered_scan_skips(const LocalLibrary& library) {
  DbConnectionGuard db = library.connection();
  // Driven by the open rows, each looked up by path: the cost follows the open skips, not the
  // catalogue's size.
  auto resolved = db->execute(
      "UPDATE scan_skips SET resolved_at = ?1 WHERE resolved_at IS NULL AND EXISTS ("
      "SELECT 1 FROM files f INNER JOIN tracks t ON t.file_id = f.id "
      "WHERE f.absolute_path = scan_skips.file_path AND f.status = 'present' AND t.status = 'present')",
      catalogue_now_text());
  if (!resolved) return std::move(resolved).error();
  const auto count = static_cast<std::uint64_t>(*resolved);
  if (count > 0) {
    tracing::emit(tracing::Level::Info, "corvane_local::scan",
                  "resolved scan_skips for successfully indexed files", {{"recovered", count}});
  }
  return count;
}

// ---- reading ----

Result<std::vector<ScanSkipRow>> list_unresolved_scan_skips(const LocalLibrary& library,
                                                            std::uint32_t limit,
                                                            std::uint32_t offset) {
  auto reader = library.read_connection();
  auto statement = reader->prepare(
      "SELECT id, scan_run_id, file_path, reason_code, reason_detail, category, first_seen_at, "
      "last_seen_at FROM scan_skips WHERE resolved_at IS NULL "
      "ORDER BY last_seen_at DESC, id DESC LIMIT ?1 OFFSET ?2");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(limit, offset); !bound) return std::move(bound).error();
  return sql::collect<ScanSkipRow>(*statement, [](const sqlite::Statement& s) -> Result<ScanSkipRow> {
    ScanSkipRow row;
    if (auto read = s.read_all_checked(row.id, row.scan_run_id, row.file_path, row.reason_code,
                                       row.reason_detail, row.category, row.first_seen_at,
                                       row.last_seen_at);
        !read) {
      return std::move(read).error();
    }
    row.reason_detail = truncate_scan_skip_reason_detail(std::move(row.reason_detail));
    return row;
  });
}

Result<std::uint64_t> count_unresolved_scan_skips(const LocalLibrary& library) {
  auto reader = library.read_connection();
  auto count = reader->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
  if (!count) return std::move(count).error();
  return static_cast<std::uint64_t>(*count < 0 ? 0 : *count);
}

Result<ScanSkipSummary> scan_skip_summary_unresolved_on_connection(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scan_run_ids) {
  std::string text = "SELECT category, COUNT(*) FROM scan_skips WHERE resolved_at IS NULL";
  if (scan_run_ids) text += " AND scan_run_id IN (" + sql::placeholders(scan_run_ids->size()) + ")";
  text += " GROUP BY category";
  auto statement = db.prepare(text);
  if (!statement) return std::move(statement).error();
  if (scan_run_ids) {
    if (auto bound = sql::bind_ids(*statement, 0, *scan_run_ids); !bound) {
      return std::move(bound).error();
    }
  }
  ScanSkipSummary summary;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return summary;
    auto category = statement->read<std::string>(0);
    if (!category) return std::move(category).error();
    const std::int64_t raw = statement->get_int64(1);
    const std::uint64_t count = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
    if (*category == "unreadable") {
      summary.unreadable = count;
    } else if (*category == "tag_error") {
      summary.tag_error = count;
    } else if (*category == "timeout") {
      summary.timeout = count;
    } else if (*category == "permission") {
      summary.permission = count;
    } else {
      summary.other = saturating_add(summary.other, count);
    }
  }
}

Result<ScanSkipSummary> scan_skip_summary_unresolved(const LocalLibrary& library) {
  auto reader = library.read_connection();
  return scan_skip_summary_unresolved_on_connection(*reader, std::nullopt);
}

Result<ScanSkipSummary> scan_skip_summary_unresolved_for_scan_runs(
    const LocalLibrary& library, const std::vector<std::int64_t>& scan_run_ids) {
  if (scan_run_ids.empty()) return ScanSkipSummary{};
  auto reader = library.read_connection();
  return scan_skip_summary_unresolved_on_connection(*reader, scan_run_ids);
}

Result<std::vector<SourceAttentionSummary>> per_source_attention_summary(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return std::vector<SourceAttentionSummary>{};
  std::vector<SourceAttentionSummary> rows;
  {
    auto reader = library.read_connection();
    // The open skips drive their count, each file found by its path or key (CROSS JOIN keeps
    // that order): walking the folder's files instead costs a lookup per catalogued file.
    auto statement = reader->prepare(
        "SELECT fo.id, fo.label, fo.path, "
        "(SELECT COUNT(*) FROM scan_skips ss CROSS JOIN files f "
        "ON f.absolute_path = ss.file_path OR f.path_key = ss.file_path "
        "WHERE +f.folder_id = fo.id AND ss.resolved_at IS NULL), "
        "(SELECT COUNT(*) FROM files f WHERE f.folder_id = fo.id AND f.status = 'error'), "
        "(SELECT COUNT(*) FROM files f WHERE f.folder_id = fo.id AND f.status = 'missing') "
        "FROM folders fo WHERE fo.id IN (" +
        sql::placeholders(folder_ids.size()) + ") ORDER BY fo.id");
    if (!statement) return std::move(statement).error();
    if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) {
      return std::move(bound).error();
    }
    auto read = sql::collect<SourceAttentionSummary>(
        *statement, [](const sqlite::Statement& s) -> Result<SourceAttentionSummary> {
          SourceAttentionSummary row;
          if (auto columns = s.read_all_checked(row.folder_id, row.label, row.root_path,
                                                row.unresolved_skips, row.file_errors,
                                                row.missing_files);
              !columns) {
            return std::move(columns).error();
          }
          return row;
        });
    if (!read) return std::move(read).error();
    rows = std::move(*read);
  }
  for (auto& row : rows) {
    // The snapshot loader takes the read connection itself; an unreadable one leaves no date.
    auto snapshot = scanner::freshness::load_stored_freshness(library, row.folder_id);
    if (snapshot && *snapshot) row.last_verified_at = (*snapshot)->recorded_at;
  }
  return rows;
}

}  // namespace corvane::local::scan_skips
