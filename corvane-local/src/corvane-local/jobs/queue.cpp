// The scan job queue: atomic claims, status transitions, recoveries and counts.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/jobs/claims.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/recovery_mark.hpp"

namespace corvane::local {
namespace {

using jobs::ClaimedJob;
using tracing::Level;

constexpr std::string_view kQueueJobsTarget = "corvane_local::jobs";
constexpr std::string_view kTargetDrain = "corvane_local::parallel_drain";
constexpr auto kQueueWait = std::chrono::seconds(15);

constexpr std::string_view kReturning =
    " RETURNING id, job_type, folder_id, file_id, file_path, attempt_count, max_attempts, "
    "claim_token";
// Every claim advances the job's token (see ClaimedJob::claim_token).
constexpr std::string_view kClaimSet =
    "UPDATE scan_jobs SET status = 'running', updated_at = ?1, worker_id = ?2, "
    "claim_token = claim_token + 1 WHERE id = (SELECT id FROM scan_jobs WHERE status = 'pending' ";
constexpr std::string_view kClaimFirst = "= (SELECT id FROM scan_jobs WHERE status = 'pending' ";
// A transition on behalf of a claim applies only while that claim still holds the job.
constexpr std::string_view kHeldByClaim = " AND status = 'running' AND claim_token = ?";

Result<ClaimedJob> claimed_from_row(const sqlite::Statement& s) {
  ClaimedJob job;
  if (auto read = s.read_all_checked(job.id, job.job_type, job.folder_id, job.file_id,
                                     job.file_path, job.attempt_count, job.max_attempts,
                                     job.claim_token);
      !read) {
    return std::move(read).error();
  }
  return job;
}

// Runs a claim statement: ?1 time, ?2 worker id, ?3 the limit when there is one, then `ids`.
Result<std::vector<ClaimedJob>> run_claim_rows(sqlite::Database& db, const std::string& sql_text,
                                               std::optional<std::int64_t> worker_id,
                                               const std::vector<std::int64_t>& ids,
                                               std::optional<std::int64_t> limit = std::nullopt) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind(1, catalogue_now_text()); !s) return std::move(s).error();
  if (auto s = statement->bind(2, worker_id); !s) return std::move(s).error();
  if (limit) {
    if (auto s = statement->bind(3, *limit); !s) return std::move(s).error();
  }
  if (auto s = sql::bind_ids(*statement, limit ? 3 : 2, ids); !s) return std::move(s).error();
  std::vector<ClaimedJob> jobs;
  if (limit) jobs.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*limit, 1024)));
  // Every row is read so the write is done before the connection is released.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto job = claimed_from_row(*statement);
    if (!job) return std::move(job).error();
    jobs.push_back(std::move(*job));
  }
  std::sort(jobs.begin(), jobs.end(), [](const ClaimedJob& a, const ClaimedJob& b) { return a.id < b.id; });
  return jobs;
}

Result<std::optional<ClaimedJob>> run_claim(sqlite::Database& db, const std::string& sql_text,
                                            std::optional<std::int64_t> worker_id,
                                            const std::vector<std::int64_t>& ids) {
  auto jobs = run_claim_rows(db, sql_text, worker_id, ids);
  if (!jobs) return std::move(jobs).error();
  if (jobs->empty()) return std::optional<ClaimedJob>();
  return std::optional<ClaimedJob>(std::move(jobs->front()));
}

Result<std::int64_t> count_with_ids(sqlite::Database& db, const std::string& sql_text,
                                    const std::vector<std::int64_t>& ids) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (auto s = sql::bind_ids(*statement, 0, ids); !s) return std::move(s).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  return statement->read<std::int64_t>(0);
}

Error deferral(std::string_view text) { return errors::invalid_job_type(text); }

bool debug_jobs_enabled() {
  const char* value = std::getenv("CORVANE_SCAN_DEBUG_JOBS");
  return value != nullptr && std::string_view(value) == "1";
}

// A claim-fenced statement: `sql_text` ends with the fence; ?1 is the job id and the numbered
// parameters come first, the token is bound last.
template <typename... Args>
Status run_fenced(sqlite::Database& db, const std::string& sql_text, const ClaimedJob& job,
                  const Args&... args) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  int index = 0;
  Status status;
  ((status = status.ok() ? statement->bind(++index, args) : status), ...);
  if (!status) return status;
  if (auto s = statement->bind(index + 1, job.claim_token); !s) return s;
  return statement->run();
}

}  // namespace

Result<jobs::ClaimAttempt> LocalLibrary::atomic_claim_read_tags_job(
    const std::optional<std::vector<std::int64_t>>& folder_ids,
    std::optional<std::int64_t> worker_id) const {
  auto claimed = atomic_claim_read_tags_jobs(folder_ids, worker_id, 1);
  if (!claimed) return std::move(claimed).error();
  if (auto* several = std::get_if<jobs::ClaimedSeveral>(&*claimed)) {
    return jobs::ClaimAttempt(jobs::Claimed{std::move(several->jobs.front())});
  }
  if (std::holds_alternative<jobs::Retry>(*claimed)) return jobs::ClaimAttempt(jobs::Retry{});
  return jobs::ClaimAttempt(jobs::Empty{});
}

namespace jobs {

Result<std::vector<ClaimedJob>> claim_read_tags_jobs_on_connection(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& folder_ids,
    std::optional<std::int64_t> worker_id, std::size_t max_jobs) {
  const std::vector<std::int64_t> ids = folder_ids.value_or(std::vector<std::int64_t>{});
  std::string sql_text = std::string(kClaimSet.substr(0, kClaimSet.size() - kClaimFirst.size())) +
                         "IN (SELECT id FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags' ";
  if (folder_ids) {
    // Numbered after the limit (?3), which the text names only later.
    sql_text += "AND folder_id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql_text += (i == 0 ? "?" : ", ?") + std::to_string(4 + i);
    sql_text += ") ";
  }
  // The limit is a parameter: one compiled statement serves every claim size.
  // "+status": the rows are found by id, not by walking every pending job's index entry.
  sql_text += "ORDER BY id LIMIT ?3) AND +status = 'pending'" + std::string(kReturning);
  const std::size_t limit =
      std::clamp<std::size_t>(max_jobs, 1, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
  return run_claim_rows(db, sql_text, worker_id, ids, static_cast<std::int64_t>(limit));
}

Status complete_jobs_on_connection(sqlite::Database& db, const std::vector<const ClaimedJob*>& jobs) {
  // Blocks of fixed sizes, so that each statement's text is compiled once per connection.
  constexpr std::size_t kBlocks[] = {128, 32, 8, 1};
  const std::string now = catalogue_now_text();
  std::size_t done = 0;
  for (const std::size_t block : kBlocks) {
    if (jobs.size() - done < block) continue;
    std::string sql_text = "UPDATE scan_jobs SET status = 'complete', updated_at = ?1 FROM (VALUES ";
    for (std::size_t i = 0; i < block; ++i) sql_text += i == 0 ? "(?, ?)" : ", (?, ?)";
    sql_text += ") AS held WHERE scan_jobs.id = held.column1 AND scan_jobs.status = 'running' "
                "AND scan_jobs.claim_token = held.column2";
    auto statement = db.prepare(sql_text);
    if (!statement) return std::move(statement).error();
    while (jobs.size() - done >= block) {
      if (auto s = statement->reset(); !s) return s;
      if (auto s = statement->bind(1, now); !s) return s;
      for (std::size_t i = 0; i < block; ++i) {
        const ClaimedJob& job = *jobs[done + i];
        if (auto s = statement->bind(static_cast<int>(2 + 2 * i), job.id); !s) return s;
        if (auto s = statement->bind(static_cast<int>(3 + 2 * i), job.claim_token); !s) return s;
      }
      if (auto s = statement->run(); !s) return s;
      done += block;
    }
  }
  return {};
}

namespace {
thread_local const CompletedAhead* t_completed_ahead = nullptr;
}  // namespace

CompletedAhead::CompletedAhead(const std::vector<const ClaimedJob*>& jobs) : outer_(t_completed_ahead) {
  claims_.reserve(jobs.size());
  for (const ClaimedJob* job : jobs) claims_.emplace_back(job->id, job->claim_token);
  std::sort(claims_.begin(), claims_.end());
  t_completed_ahead = this;
}

CompletedAhead::~CompletedAhead() { t_completed_ahead = outer_; }

bool CompletedAhead::covers(const ClaimedJob& job) {
  for (const CompletedAhead* scope = t_completed_ahead; scope != nullptr; scope = scope->outer_) {
    if (std::binary_search(scope->claims_.begin(), scope->claims_.end(), std::make_pair(job.id, job.claim_token))) {
      return true;
    }
  }
  return false;
}

void log_read_tags_claims(const std::vector<ClaimedJob>& claimed) {
  const bool with_path = debug_jobs_enabled();
  for (const ClaimedJob& job : claimed) {
    if (with_path) {
      tracing::emit(Level::Info, kQueueJobsTarget, "claimed read_tags job",
                    {{"job_id", job.id}, {"job_type", job.job_type}, {"file_path", job.file_path.value_or("")}});
    } else {
      tracing::emit(Level::Info, kQueueJobsTarget, "claimed read_tags job",
                    {{"job_id", job.id}, {"job_type", job.job_type}});
    }
  }
}

}  // namespace jobs

Result<jobs::BatchClaimAttempt> LocalLibrary::atomic_claim_read_tags_jobs(
    const std::optional<std::vector<std::int64_t>>& folder_ids, std::optional<std::int64_t> worker_id,
    std::size_t max_jobs) const {
  if (folder_ids && folder_ids->empty()) return jobs::BatchClaimAttempt(jobs::Empty{});
  const std::vector<std::int64_t> ids = folder_ids.value_or(std::vector<std::int64_t>{});
  std::vector<ClaimedJob> claimed;
  {
    auto db = try_connection_for_at(kQueueWait);
    if (!db) return jobs::BatchClaimAttempt(jobs::Retry{});
    auto rows = jobs::claim_read_tags_jobs_on_connection(db->db(), folder_ids, worker_id, max_jobs);
    if (!rows) return std::move(rows).error();
    claimed = std::move(*rows);
  }
  if (!claimed.empty()) {
    jobs::log_read_tags_claims(claimed);
    return jobs::BatchClaimAttempt(jobs::ClaimedSeveral{std::move(claimed)});
  }
  auto reader = read_connection();
  std::string count_sql =
      "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags'";
  if (folder_ids) count_sql += " AND folder_id IN (" + sql::placeholders(ids.size()) + ")";
  auto pending = count_with_ids(*reader, count_sql, ids);
  if (!pending) return std::move(pending).error();
  if (*pending > 0) return jobs::BatchClaimAttempt(jobs::Retry{});
  return jobs::BatchClaimAttempt(jobs::Empty{});
}

Result<jobs::ClaimAttempt> LocalLibrary::atomic_claim_read_tags_job_for_files(
    const std::vector<std::int64_t>& file_ids) const {
  auto db = try_connection_for_at(kQueueWait);
  if (!db) return jobs::ClaimAttempt(jobs::Retry{});
  const std::string sql_text = std::string(kClaimSet) + "AND job_type = 'read_tags' " +
                               "AND file_id IN (" + sql::placeholders(file_ids.size()) +
                               ") ORDER BY id LIMIT 1) AND status = 'pending'" +
                               std::string(kReturning);
  auto row = run_claim(db->db(), sql_text, std::int64_t{0}, file_ids);
  if (!row) return std::move(row).error();
  if (!*row) return jobs::ClaimAttempt(jobs::Empty{});
  return jobs::ClaimAttempt(jobs::Claimed{std::move(**row)});
}

Result<jobs::ClaimAttempt> LocalLibrary::atomic_claim_auxiliary_job() const {
  std::optional<ClaimedJob> claimed;
  {
    auto db = try_connection_for_at(kQueueWait);
    if (!db) return jobs::ClaimAttempt(jobs::Retry{});
    const std::string sql_text =
        std::string(kClaimSet) +
        "AND job_type IN ('extract_artwork', 'artwork_repair', 'hash_file') "
        "ORDER BY id LIMIT 1) AND status = 'pending'" +
        std::string(kReturning);
    auto row = run_claim(db->db(), sql_text, std::int64_t{0}, {});
    if (!row) return std::move(row).error();
    claimed = std::move(*row);
  }
  if (claimed) {
    tracing::emit(Level::Info, kQueueJobsTarget, "claimed auxiliary scan job",
                  {{"job_id", claimed->id}, {"job_type", claimed->job_type}});
    return jobs::ClaimAttempt(jobs::Claimed{std::move(*claimed)});
  }
  auto reader = read_connection();
  auto pending = reader->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' "
      "AND job_type IN ('extract_artwork', 'artwork_repair', 'hash_file')");
  if (!pending) return std::move(pending).error();
  if (*pending > 0) return jobs::ClaimAttempt(jobs::Retry{});
  return jobs::ClaimAttempt(jobs::Empty{});
}

Status LocalLibrary::complete_job_on_connection(sqlite::Database& db, const ClaimedJob& job) {
  // Every job goes through here: its text is put together once.
  static const std::string complete_sql =
      "UPDATE scan_jobs SET status = 'complete', updated_at = ?2 WHERE id = ?1" + std::string(kHeldByClaim);
  if (!jobs::CompletedAhead::covers(job)) {
    if (auto s = run_fenced(db, complete_sql, job, job.id, catalogue_now_text()); !s) return s;
  }
  if (tracing::enabled(Level::Debug)) tracing::emit(Level::Debug, kQueueJobsTarget, "completed job", {{"job_id", job.id}});
  return {};
}

Status LocalLibrary::skip_job_on_connection(sqlite::Database& db, const ClaimedJob& job,
                                            std::string_view reason) {
  if (auto s = run_fenced(db,
                          "UPDATE scan_jobs SET status = 'skipped', last_error = ?2, "
                          "updated_at = ?3 WHERE id = ?1" +
                              std::string(kHeldByClaim),
                          job, job.id, reason, catalogue_now_text());
      !s) {
    return s;
  }
  tracing::emit(Level::Info, kQueueJobsTarget, "skipped job",
                {{"job_id", job.id}, {"job_type", job.job_type}, {"reason", reason}});
  return {};
}

Status LocalLibrary::skip_job(const ClaimedJob& job, std::string_view reason) const {
  DbConnectionGuard db = connection();
  return skip_job_on_connection(*db, job, reason);
}

Status LocalLibrary::fail_job_on_connection(sqlite::Database& db, const ClaimedJob& job,
                                            std::string_view reason) {
  const std::int64_t next = job.attempt_count + 1;
  const std::string now = catalogue_now_text();
  if (next < job.max_attempts) {
    if (auto s = run_fenced(db,
                            "UPDATE scan_jobs SET status = 'pending', attempt_count = ?2, "
                            "last_error = ?3, updated_at = ?4, worker_id = NULL WHERE id = ?1" +
                                std::string(kHeldByClaim),
                            job, job.id, next, reason, now);
        !s) {
      return s;
    }
    tracing::emit(Level::Warn, kQueueJobsTarget, "job failed and will retry: " + std::string(reason),
                  {{"job_id", job.id}, {"job_type", job.job_type}, {"attempt_count", next}});
    return {};
  }
  if (auto s = run_fenced(db,
                          "UPDATE scan_jobs SET status = 'failed', attempt_count = ?2, "
                          "last_error = ?3, updated_at = ?4 WHERE id = ?1" +
                              std::string(kHeldByClaim),
                          job, job.id, next, reason, now);
      !s) {
    return s;
  }
  tracing::emit(Level::Error, kQueueJobsTarget, "job permanently failed: " + std::string(reason),
                {{"job_id", job.id}, {"job_type", job.job_type}, {"attempt_count", next}});
  return {};
}

Status LocalLibrary::revert_claimed_job(const ClaimedJob& job) const {
  auto db = try_connection_for_at(kQueueWait);
  if (!db) return deferral("scan write mutex busy — revert claim deferred");
  return run_fenced(db->db(),
                    "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, updated_at = ?2 "
                    "WHERE id = ?1" +
                        std::string(kHeldByClaim),
                    job, job.id, catalogue_now_text());
}

Status LocalLibrary::revert_claimed_jobs(const std::vector<ClaimedJob>& claimed) const {
  if (claimed.empty()) return {};
  if (claimed.size() == 1) return revert_claimed_job(claimed.front());
  auto db = try_connection_for_at(kQueueWait);
  if (!db) return deferral("scan write mutex busy — revert claim deferred");
  auto transaction = sqlite::Transaction::begin(db->db(), sqlite::TransactionKind::Immediate);
  if (!transaction) return std::move(transaction).error();
  const std::string now = catalogue_now_text();
  for (const ClaimedJob& job : claimed) {
    if (auto s = run_fenced(db->db(),
                            "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, updated_at = ?2 "
                            "WHERE id = ?1" +
                                std::string(kHeldByClaim),
                            job, job.id, now);
        !s) {
      return s;
    }
  }
  return transaction->commit();
}

Result<std::int64_t> LocalLibrary::reclaim_running_jobs() const {
  DbConnectionGuard db = connection();
  auto changed = db->execute(
      "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL, "
      "claim_token = claim_token + 1 WHERE status = 'running'",
      catalogue_now_text());
  if (!changed) return std::move(changed).error();
  if (*changed > 0) {
    tracing::emit(Level::Warn, kQueueJobsTarget, "reclaimed orphaned running jobs",
                  {{"count", *changed}});
  }
  return *changed;
}

Status LocalLibrary::release_job_by_fence_on_connection(sqlite::Database& db,
                                                        const ClaimedJob& job) {
  const std::string reason = "stale_generation";
  const std::string now = catalogue_now_text();
  // Only the claim being given back is released; a job claimed again since is left alone.
  const std::string held = " AND claim_token = ?";
  auto statement = db.prepare(
      "UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, last_error = ?2, "
      "updated_at = ?3 WHERE id = ?1 AND status IN ('running', 'pending') "
      "AND job_type = 'read_tags' AND last_error = ?2" + held);
  if (!statement) return std::move(statement).error();
  if (auto s = statement->bind_all(job.id, reason, now, job.claim_token); !s) return s;
  if (auto s = statement->run(); !s) return s;
  if (db.changes() == 0) {
    auto first = db.prepare(
        "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, last_error = ?2, "
        "updated_at = ?3 WHERE id = ?1 AND status IN ('running', 'pending') "
        "AND job_type = 'read_tags'" + held);
    if (!first) return std::move(first).error();
    if (auto s = first->bind_all(job.id, reason, now, job.claim_token); !s) return s;
    if (auto s = first->run(); !s) return s;
  }
  auto other = db.prepare(
      "UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, last_error = ?2, "
      "updated_at = ?3 WHERE id = ?1 AND status IN ('running', 'pending') "
      "AND job_type != 'read_tags'" + held);
  if (!other) return std::move(other).error();
  if (auto s = other->bind_all(job.id, reason, now, job.claim_token); !s) return s;
  return other->run();
}

Status LocalLibrary::cancel_job_stale_generation(const ClaimedJob& job) const {
  auto db = try_connection_for_at(kQueueWait);
  if (!db) return deferral("scan write mutex busy — stale generation cancel deferred");
  if (auto s = release_job_by_fence_on_connection(db->db(), job); !s) return s;
  tracing::emit(Level::Info, kQueueJobsTarget, "scan job cancelled — stale generation",
                {{"job_id", job.id}, {"job_type", job.job_type}, {"reason", "stale_generation"}});
  return {};
}

Result<std::uint32_t> LocalLibrary::requeue_orphaned_read_tags_recovery(
    const std::vector<std::int64_t>& folder_ids) const {
  if (folder_ids.empty()) return std::uint32_t{0};
  auto db = try_connection_for_at(kQueueWait);
  if (!db) return deferral("scan write mutex busy — orphaned read_tags recovery deferred");
  auto statement = db->db().prepare(
      "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, last_error = ?1, "
      "updated_at = ?2 WHERE job_type = 'read_tags' AND status = 'failed' "
      "AND (last_error = ?3 OR last_error = ?4 OR last_error LIKE '%persist refused%') "
      "AND last_error != ?1 AND last_error != ?5 AND folder_id IN (" +
      sql::placeholders(folder_ids.size()) +
      ") AND file_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM tracks WHERE tracks.file_id = scan_jobs.file_id)");
  if (!statement) return std::move(statement).error();
  int index = 0;
  for (const std::string& value :
       {std::string("requeued_after_generation_bump"), catalogue_now_text(),
        std::string("persist_refused_during_reclaim"), std::string("abandoned_by_fence"),
        std::string("stale_generation")}) {
    if (auto s = statement->bind(++index, value); !s) return std::move(s).error();
  }
  if (auto s = sql::bind_ids(*statement, 5, folder_ids); !s) return std::move(s).error();
  if (auto s = statement->run(); !s) return std::move(s).error();
  const std::int64_t changed = db->db().changes();
  if (changed > 0) {
    tracing::emit(Level::Info, kTargetDrain,
                  "requeued orphaned read_tags job(s) after generation bump / refused persist",
                  {{"count", changed}});
  }
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(changed, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::uint32_t> LocalLibrary::requeue_read_tags_refused_commit_recovery(
    const std::vector<std::int64_t>& folder_ids) const {
  {
    // Folders the recovery mark names have no failed tag read to queue again.
    auto reader = read_connection();
    if (scanner::recovery_mark::folders_clear(*reader, folder_ids).value_or(false)) return std::uint32_t{0};
  }
  return requeue_orphaned_read_tags_recovery(folder_ids);
}

Result<std::int64_t> LocalLibrary::pending_auxiliary_scan_job_count() const {
  auto db = read_connection();
  return db->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scan_jobs WHERE (status = 'pending' OR status = 'running') "
      "AND job_type IN ('extract_artwork', 'artwork_repair', 'hash_file')");
}

Result<std::int64_t> LocalLibrary::pending_job_count_for_folder_ids(
    const std::vector<std::int64_t>& folder_ids) const {
  if (folder_ids.empty()) return std::int64_t{0};
  DbConnectionGuard db = connection();
  return count_with_ids(*db,
                        "SELECT COUNT(*) FROM scan_jobs WHERE (status = 'pending' OR status = 'running') "
                        "AND +folder_id IN (" +
                            sql::placeholders(folder_ids.size()) + ")",
                        folder_ids);
}

}  // namespace corvane::local
