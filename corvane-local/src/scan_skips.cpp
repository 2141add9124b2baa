#include "scan_skips.hpp"

#include <map>
#include <mutex>

#include "clock_text.hpp"
#include "common/poison_mutex.hpp"
#include "common/tracing.hpp"
#include "db/sql_util.hpp"
#include "library.hpp"

namespace corvane::local::scan_skips {
namespace {

using tracing::Level;

constexpr std::string_view kTarget = "corvane_local::scan_skips";
constexpr std::string_view kEnrichTypes =
    "'enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', "
    "'enrich_album_qobuz'";

PoisonMutex<std::map<std::int64_t, std::int64_t>>& active_runs() {
  static PoisonMutex<std::map<std::int64_t, std::int64_t>> runs;
  return runs;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct RunningJob {
  std::int64_t id;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> file_path;
};

Result<std::vector<RunningJob>> running_jobs(sqlite::Database& db,
                                             const std::vector<std::int64_t>& folder_ids,
                                             std::string_view extra_condition) {
  auto statement = db.prepare(
      "SELECT id, folder_id, file_path FROM scan_jobs WHERE status = 'running' "
      "AND job_type NOT IN (" +
      std::string(kEnrichTypes) + ") AND folder_id IN (" + sql::placeholders(folder_ids.size()) +
      ")" + std::string(extra_condition));
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, folder_ids); !bound) return std::move(bound).error();
  return sql::collect<RunningJob>(*statement, [](const sqlite::Statement& s) -> Result<RunningJob> {
    RunningJob job{};
    std::optional<Error> e;
    sql::take(s, 0, job.id, e);
    sql::take(s, 1, job.folder_id, e);
    sql::take(s, 2, job.file_path, e);
    if (e) return std::move(*e);
    return job;
  });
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

std::optional<std::int64_t> active_scan_run_id(std::int64_t folder_id) {
  auto runs = active_runs().lock();
  if (runs.was_poisoned()) return std::nullopt;
  auto found = runs->find(folder_id);
  if (found == runs->end()) return std::nullopt;
  return found->second;
}

void set_active_scan_run(std::int64_t folder_id, std::int64_t scan_run_id) {
  auto runs = active_runs().lock();
  if (!runs.was_poisoned()) (*runs)[folder_id] = scan_run_id;
}

void clear_active_scan_run(std::int64_t folder_id) {
  auto runs = active_runs().lock();
  if (!runs.was_poisoned()) runs->erase(folder_id);
}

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
  if (trim(file_path).empty()) return {};
  DbConnectionGuard db = library.connection();
  return insert_scan_skip_on_connection(*db, scan_run_id, file_path, reason_code, reason_detail,
                                        category);
}

Status record_post_scan_gated_unstable(const LocalLibrary& library,
                                       const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return {};
  std::optional<std::int64_t> run;
  for (std::int64_t folder : folder_ids) {
    if ((run = active_scan_run_id(folder))) break;
  }
  return record_scan_skip(
      library, run, "<scan_batch:" + std::to_string(folder_ids.size()) + ">",
      "post_scan_gated_unstable",
      "drain quiescence UnstableSkipGate — v114 gate, reconciliation, and post-scan mutators "
      "skipped",
      ScanSkipCategory::Other);
}

Result<std::uint64_t> fail_running_scan_jobs_with_deadline(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::string_view reason, std::chrono::nanoseconds wait) {
  if (folder_ids.empty()) return std::uint64_t{0};
  auto db = library.try_connection_for_at(wait);
  if (!db) {
    tracing::emit(Level::Warn, kTarget, "force-fail skipped — write mutex busy after bounded wait",
                  {{"wait_secs", std::chrono::duration_cast<std::chrono::seconds>(wait).count()},
                   {"error", reason}});
    return std::uint64_t{0};
  }
  auto jobs = running_jobs(db->db(), folder_ids, "");
  if (!jobs) return std::move(jobs).error();
  const std::string now = catalogue_now_text();
  auto transaction = sqlite::Transaction::begin(db->db());
  if (!transaction) return std::move(transaction).error();
  for (const auto& job : *jobs) {
    if (!job.file_path) continue;
    const auto run = job.folder_id ? active_scan_run_id(*job.folder_id) : std::nullopt;
    if (auto s = insert_scan_skip_on_connection(db->db(), run, *job.file_path, "watchdog", reason,
                                                ScanSkipCategory::Timeout);
        !s) {
      return std::move(s).error();
    }
  }
  const std::string in_folders = " AND folder_id IN (" + sql::placeholders(folder_ids.size()) + ")";
  std::uint64_t changed = 0;
  for (const std::string& statement_text :
       {std::string("UPDATE scan_jobs SET status = 'pending', worker_id = NULL, last_error = ?1, "
                    "attempt_count = CASE WHEN attempt_count >= max_attempts "
                    "THEN max_attempts - 1 ELSE attempt_count END, updated_at = ?2, "
                    "claim_token = claim_token + 1 "
                    "WHERE status = 'running' AND job_type = 'read_tags'") +
            in_folders,
        std::string("UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, "
                    "last_error = ?1, updated_at = ?2, claim_token = claim_token + 1 "
                    "WHERE status = 'running' AND job_type != 'read_tags' "
                    "AND job_type NOT IN (") +
            std::string(kEnrichTypes) + ")" + in_folders}) {
    auto statement = db->db().prepare(statement_text);
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind(1, reason); !s) return std::move(s).error();
    if (auto s = statement->bind(2, now); !s) return std::move(s).error();
    if (auto s = sql::bind_ids(*statement, 2, folder_ids); !s) return std::move(s).error();
    if (auto s = statement->run(); !s) return std::move(s).error();
    changed += static_cast<std::uint64_t>(db->db().changes());
  }
  if (auto s = transaction->commit(); !s) return std::move(s).error();
  if (changed > 0) {
    tracing::emit(Level::Warn, kTarget, "force-failed stuck running scan job(s)",
                  {{"reclaimed", changed}, {"error", reason}});
  }
  return changed;
}

Result<std::uint64_t> fail_stale_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::chrono::nanoseconds running_budget, std::string_view reason) {
  if (folder_ids.empty()) return std::uint64_t{0};
  const auto cutoff = time::system_clock().now_system() -
                      std::chrono::duration_cast<time::SystemTime::duration>(running_budget);
  const std::string cutoff_text = catalogue_time_text(cutoff);
  std::vector<RunningJob> stale;
  {
    auto reader = library.read_connection();
    // Times are RFC 3339 texts in two forms; julianday reads both.
    auto jobs = running_jobs(*reader, folder_ids,
                             " AND julianday(updated_at) < julianday('" + cutoff_text + "')");
    if (!jobs) return std::move(jobs).error();
    stale = std::move(*jobs);
  }
  if (stale.empty()) return std::uint64_t{0};
  auto db = library.try_connection_for_at(std::chrono::seconds(60));
  if (!db) {
    tracing::emit(Level::Warn, kTarget,
                  "stale running job sweep skipped — write mutex busy after bounded wait",
                  {{"error", reason}});
    return std::uint64_t{0};
  }
  const std::string now = catalogue_now_text();
  auto transaction = sqlite::Transaction::begin(db->db());
  if (!transaction) return std::move(transaction).error();
  std::uint64_t changed = 0;
  for (const auto& job : stale) {
    if (job.file_path) {
      const auto run = job.folder_id ? active_scan_run_id(*job.folder_id) : std::nullopt;
      if (auto s = insert_scan_skip_on_connection(db->db(), run, *job.file_path, "watchdog",
                                                  reason, ScanSkipCategory::Timeout);
          !s) {
        return std::move(s).error();
      }
    }
    auto updated = db->db().execute(
        "UPDATE scan_jobs SET status = 'skipped', attempt_count = max_attempts, last_error = ?2, "
        "worker_id = NULL, updated_at = ?3, claim_token = claim_token + 1 "
        "WHERE id = ?1 AND status = 'running'",
        job.id, reason, now);
    if (!updated) return std::move(updated).error();
    changed += static_cast<std::uint64_t>(*updated);
  }
  if (auto s = transaction->commit(); !s) return std::move(s).error();
  if (changed > 0) {
    tracing::emit(Level::Warn, kTarget, "force-failed stale running scan job(s)",
                  {{"reclaimed", changed}, {"error", reason}});
  }
  return changed;
}

}  // namespace corvane::local::scan_skips
