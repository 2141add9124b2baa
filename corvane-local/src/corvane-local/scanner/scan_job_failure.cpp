// Cleaning up after a scan that something above the engine gave up on: running jobs that no
// worker will finish, scan runs left 'running', and the job counts the orchestration waits on.

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::scan_skips {
namespace {

using tracing::Level;

constexpr std::string_view kTarget = "corvane_local::scan_skips";
constexpr std::string_view kNotEnrichment =
    " AND job_type NOT IN ('enrich_artist', 'enrich_album', 'enrich_artist_wiki', "
    "'enrich_album_art', 'enrich_album_qobuz')";

struct RunningJobPath {
  std::optional<std::int64_t> folder_id;
  std::string file_path;
};

// "?first, ?first+1, ..." for `count` ids.
std::string numbered_placeholders(int first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "?" + std::to_string(first + static_cast<int>(i));
  }
  return text;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

Result<std::vector<RunningJobPath>> collect_job_paths(sqlite::Statement& statement) {
  return sql::collect<RunningJobPath>(statement, [](const sqlite::Statement& s) -> Result<RunningJobPath> {
    RunningJobPath job;
    if (auto read = s.read_all_checked(job.folder_id, job.file_path); !read) {
      return std::move(read).error();
    }
    return job;
  });
}

// One "watchdog" skip per listed job; a failed record does not stop the cleanup.
void record_watchdog_skips(sqlite::Database& db, scanner::ScanSession& session,
                           const std::vector<RunningJobPath>& jobs, std::string_view error_text) {
  for (const auto& job : jobs) {
    const auto run = job.folder_id ? active_scan_run_id(session, *job.folder_id) : std::nullopt;
    (void)insert_scan_skip_on_connection(db, run, job.file_path, "watchdog", error_text,
                                         ScanSkipCategory::Timeout);
  }
}

// Runs an UPDATE whose ?1 is the error text, ?2 the time and the folder ids follow.
Result<std::uint64_t> update_jobs(sqlite::Database& db, const std::string& text,
                                  std::string_view error_text, const std::string& now,
                                  const std::vector<std::int64_t>& folder_ids) {
  auto statement = db.prepare(text);
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind(1, error_text); !s) return std::move(s).error();
  if (auto s = statement->bind(2, now); !s) return std::move(s).error();
  if (auto s = sql::bind_ids(*statement, 2, folder_ids); !s) return std::move(s).error();
  if (auto s = statement->run(); !s) return std::move(s).error();
  return static_cast<std::uint64_t>(db.changes());
}

template <typename Counts>
Result<Counts> sum_job_counts(const LocalLibrary& library, std::string_view sums,
                              const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return Counts{};
  auto reader = library.read_connection();
  auto statement = reader->prepare("SELECT " + std::string(sums) +
                                   " FROM scan_jobs WHERE folder_id IN (" +
                                   sql::placeholders(folder_ids.size()) + ")" +
                                   std::string(kNotEnrichment));
  if (!statement) return std::move(statement).error();
  if (auto s = sql::bind_ids(*statement, 0, folder_ids); !s) return std::move(s).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  std::array<std::int64_t, 3> values{};
  // A sum over no rows is NULL, which reads as 0.
  for (int i = 0; *has_row && i < statement->column_count() && i < 3; ++i) {
    values[static_cast<std::size_t>(i)] = statement->get_int64(i);
  }
  if constexpr (std::is_same_v<Counts, JobStatusCounts>) {
    return JobStatusCounts{values[0], values[1]};
  } else {
    return JobOutcomeSummary{values[0], values[1], values[2]};
  }
}

}  // namespace

Result<std::uint64_t> mark_running_scan_runs_incomplete_on_connection(
    sqlite::Database& db, const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return std::uint64_t{0};
  auto statement = db.prepare(
      "UPDATE scan_runs SET status = 'incomplete', finished_at = ?1 "
      "WHERE status = 'running' AND folder_id IN (" +
      sql::placeholders(folder_ids.size()) + ")");
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind(1, catalogue_now_text()); !s) return std::move(s).error();
  if (auto s = sql::bind_ids(*statement, 1, folder_ids); !s) return std::move(s).error();
  if (auto s = statement->run(); !s) return std::move(s).error();
  const auto closed = static_cast<std::uint64_t>(db.changes());
  if (closed > 0) {
    tracing::emit(Level::Warn, kTarget, "force-finalize: closed running scan_run(s) as incomplete",
                  {{"closed", closed}});
  }
  return closed;
}

Result<std::uint64_t> fail_running_scan_jobs_on_connection(sqlite::Database& db,
                                                           const LocalLibrary& library,
                                                           const std::vector<std::int64_t>& folder_ids,
                                                           std::string_view error_text) {
  if (folder_ids.empty()) return std::uint64_t{0};
  (void)mark_running_scan_runs_incomplete_on_connection(db, folder_ids);
  std::vector<RunningJobPath> jobs;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT folder_id, file_path FROM scan_jobs WHERE status = 'running' AND +folder_id IN (" +
        sql::placeholders(folder_ids.size()) + ") AND file_path IS NOT NULL");
    if (!statement) return std::move(statement).error();
    if (auto s = sql::bind_ids(*statement, 0, folder_ids); !s) return std::move(s).error();
    auto read = collect_job_paths(*statement);
    if (!read) return std::move(read).error();
    jobs = std::move(*read);
  }
  record_watchdog_skips(db, library.scan_session(), jobs, error_text);
  const std::string now = catalogue_now_text();
  const std::string in_folders = " AND folder_id IN (" + sql::placeholders(folder_ids.size()) + ")";
  // Advancing the claim token fences off the worker that still believes it holds the job.
  auto requeued = update_jobs(
      db,
      "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, attempt_count = CASE "
      "WHEN attempt_count >= max_attempts THEN max_attempts - 1 ELSE attempt_count END, "
      "last_error = ?1, updated_at = ?2, claim_token = claim_token + 1 "
      "WHERE status = 'running' AND job_type = 'read_tags'" +
          in_folders,
      error_text, now, folder_ids);
  if (!requeued) return std::move(requeued).error();
  auto failed = update_jobs(db,
                            "UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, "
                            "last_error = ?1, updated_at = ?2, claim_token = claim_token + 1 "
                            "WHERE status = 'running' AND job_type != 'read_tags'" +
                                in_folders + std::string(kNotEnrichment),
                            error_text, now, folder_ids);
  if (!failed) return std::move(failed).error();
  return saturating_sum(*requeued, *failed);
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
  auto changed = fail_running_scan_jobs_on_connection(db->db(), library, folder_ids, reason);
  if (!changed) return changed;
  if (*changed > 0) {
    tracing::emit(Level::Warn, kTarget, "force-failed stuck running scan job(s)",
                  {{"reclaimed", *changed}, {"error", reason}});
  }
  return changed;
}

Result<TryFailOutcome> try_fail_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::string_view error_text, std::chrono::nanoseconds wait) {
  auto db = library.try_connection_for_at(wait);
  if (!db) return TryFailOutcome(WriteConnectionBusy{});
  auto changed = fail_running_scan_jobs_on_connection(db->db(), library, folder_ids, error_text);
  if (!changed) return std::move(changed).error();
  return TryFailOutcome(*changed);
}

Result<std::uint64_t> fail_stale_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::chrono::nanoseconds stale_age, std::string_view reason) {
  if (folder_ids.empty()) return std::uint64_t{0};
  const auto whole_seconds =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(stale_age).count());
  const std::string cutoff =
      catalogue_time_text(time::system_clock().now_system() - std::chrono::seconds(whole_seconds));
  // "+folder_id": the running jobs are found through the status index, not by reading every
  // job of the folder.
  const std::string in_folders =
      " AND +folder_id IN (" + numbered_placeholders(4, folder_ids.size()) + ")";
  std::vector<RunningJobPath> stale;
  {
    auto reader = library.read_connection();
    auto statement = reader->prepare(
        "SELECT folder_id, file_path FROM scan_jobs WHERE status = 'running' "
        "AND +folder_id IN (" +
        numbered_placeholders(2, folder_ids.size()) + ") AND updated_at < ?1" +
        std::string(kNotEnrichment) + " AND file_path IS NOT NULL");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind(1, cutoff); !s) return std::move(s).error();
    if (auto s = sql::bind_ids(*statement, 1, folder_ids); !s) return std::move(s).error();
    auto read = collect_job_paths(*statement);
    if (!read) return std::move(read).error();
    stale = std::move(*read);
  }
  if (stale.empty()) return std::uint64_t{0};
  const std::string now = catalogue_now_text();
  // A long writer batch may hold the connection; past a minute the pass gives up unwritten
  // (the timed wait logs the busy connection itself).
  auto db = library.try_connection_for_at(std::chrono::seconds(60));
  if (!db) return std::uint64_t{0};
  record_watchdog_skips(db->db(), library.scan_session(), stale, reason);
  auto statement = db->db().prepare(
      "UPDATE scan_jobs SET status = 'skipped', attempt_count = max_attempts, last_error = ?1, "
      "updated_at = ?2, worker_id = NULL, claim_token = claim_token + 1 "
      "WHERE status = 'running' AND updated_at < ?3" +
      in_folders + std::string(kNotEnrichment));
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind(1, reason); !s) return std::move(s).error();
  if (auto s = statement->bind(2, now); !s) return std::move(s).error();
  if (auto s = statement->bind(3, cutoff); !s) return std::move(s).error();
  if (auto s = sql::bind_ids(*statement, 3, folder_ids); !s) return std::move(s).error();
  if (auto s = statement->run(); !s) return std::move(s).error();
  const auto changed = static_cast<std::uint64_t>(db->db().changes());
  db.reset();
  if (changed > 0) {
    tracing::emit(Level::Warn, kTarget, "force-failed stale running scan job(s)",
                  {{"stale_failed", changed}, {"error", reason}});
  }
  return changed;
}

Result<JobStatusCounts> scan_job_status_counts_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  return sum_job_counts<JobStatusCounts>(
      library,
      "SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END)",
      folder_ids);
}

Result<JobOutcomeSummary> scan_job_outcome_summary_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  return sum_job_counts<JobOutcomeSummary>(
      library,
      "SUM(CASE WHEN status = 'complete' THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN status IN ('failed', 'skipped') THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN status IN ('pending', 'running') THEN 1 ELSE 0 END)",
      folder_ids);
}

}  // namespace corvane::local::scan_skips
