// Running claimed jobs by kind, and what becomes of a job whose run failed.
#include <limits>
#include <thread>

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/jobs/dispatch.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/jobs/reasons.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local {
namespace {

using jobs::ClaimedJob;
using scan_skips::ScanSkipCategory;
using tracing::Level;

constexpr std::string_view kDispatchJobsTarget = "corvane_local::jobs";
constexpr std::uint32_t kMaxConsecutiveDrainErrors = 20;

void pace(const LocalLibrary& library) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  interactive::yield_for_interactive(library.scan_session().interactive);
}

Error missing_handler(std::string_view job_type) {
  return errors::invalid_job_type(std::string(job_type) + " (its job work is not installed)");
}

// The album of the job's file: none when the file has no track or its track no album.
Result<std::optional<std::int64_t>> album_of_job_file(sqlite::Database& db, const ClaimedJob& job) {
  Result<sqlite::Statement> statement = Error("unreachable");
  if (job.file_id) {
    statement = db.prepare(
        "SELECT tracks.album_id FROM files LEFT JOIN tracks ON tracks.file_id = files.id "
        "WHERE files.id = ?1");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_all(*job.file_id); !s) return std::move(s).error();
  } else if (job.file_path) {
    statement = db.prepare(
        "SELECT tracks.album_id FROM files LEFT JOIN tracks ON tracks.file_id = files.id "
        "WHERE files.path_key = ?1 OR (files.path_key IS NULL AND files.absolute_path = ?2) "
        "OR files.absolute_path = ?2 "
        "ORDER BY CASE WHEN files.path_key = ?1 THEN 0 ELSE 1 END, files.id LIMIT 1");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_all(paths::canonical_path_key(*job.file_path), *job.file_path);
        !s) {
      return std::move(s).error();
    }
  } else {
    return std::optional<std::int64_t>();
  }
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::int64_t>();
  // A file without a track (or a track without an album) is simply not linked.
  return statement->read<std::optional<std::int64_t>>(0);
}

}  // namespace

namespace jobs {

std::chrono::seconds dispatch_time_limit(std::string_view job_type) {
  if (job_type == "read_tags") return std::chrono::seconds(180);
  if (is_artwork_kind(job_type)) return std::chrono::seconds(195);
  return std::chrono::seconds(150);
}

Result<JobOutcome> dispatch_job_inner(const LocalLibrary& library, const ClaimedJob& job) {
  const std::string& kind = job.job_type;
  if (kind == "read_tags" || is_artwork_kind(kind)) {
    auto handlers = library.job_handlers();
    if (!handlers) return missing_handler(kind);
    LocalLibrary engine = library;
    Status done = kind == "read_tags" ? handlers->read_tags_for_job(engine, job)
                                      : handlers->extract_artwork_for_job(engine, job);
    if (!done) return std::move(done).error();
    pace(library);
    return JobOutcome(Completed{});
  }
  if (kind == "hash_file") {
    if (auto s = library.hash_file_for_job(job.file_id, job.file_path, &job); !s) {
      return std::move(s).error();
    }
    return JobOutcome(Completed{});
  }
  if (kind == "scan_file") return JobOutcome(Skipped{"scan_file is handled by start_scan"});
  return errors::invalid_job_type(kind);
}

std::pair<std::uint32_t, std::uint32_t> drain_auxiliary_scan_jobs_blocking(
    const LocalLibrary& library, const std::stop_token& stop) {
  auto pending = library.pending_auxiliary_scan_job_count();
  if (!pending || *pending <= 0) return {0, 0};
  tracing::emit(Level::Info, kDispatchJobsTarget, "post-scan auxiliary drain: begin",
                {{"pending", *pending}});
  std::uint32_t processed = 0;
  std::uint32_t errors = 0;
  std::uint32_t consecutive_errors = 0;
  const auto bump = [](std::uint32_t& n) {
    if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
  };
  while (!stop.stop_requested()) {
    auto one = library.process_one_pending_auxiliary_job();
    if (!one) {
      bump(errors);
      tracing::emit(Level::Warn, kDispatchJobsTarget, "post-scan auxiliary drain job failed",
                    {{"error", one.error().message}});
      // A claim that fails every time (a broken catalogue) must not keep the drain alive.
      if (++consecutive_errors >= kMaxConsecutiveDrainErrors) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    consecutive_errors = 0;
    if (!*one) break;
    bump(processed);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    interactive::yield_for_interactive(library.scan_session().interactive);
  }
  const auto remaining = library.pending_auxiliary_scan_job_count();
  tracing::emit(Level::Info, kDispatchJobsTarget, "post-scan auxiliary drain: complete",
                {{"processed", processed},
                 {"errors", errors},
                 {"remaining", remaining ? *remaining : std::int64_t{0}}});
  return {processed, errors};
}

}  // namespace jobs

void LocalLibrary::process_claimed_job(const ClaimedJob& job) const {
  std::optional<std::string> failure;
  std::optional<jobs::JobOutcome> outcome;
  try {
    if (jobs::is_force_fail_job(config(), job)) {
      failure = errors::forced_job_failure().message;
    } else {
      const std::string label = jobs::job_label(job);
      const auto limit = jobs::dispatch_time_limit(job.job_type);
      Result<jobs::JobOutcome> ran = Error("unreachable");
      try {
        ran = io::run_with_timeout<jobs::JobOutcome>(
            limit, [engine = *this, job] { return jobs::dispatch_job_inner(engine, job); });
        if (ran) {
          outcome = std::move(*ran);
        } else {
          failure = errors::tag_read(label, ran.error().message).message;
        }
      } catch (...) {
        failure = errors::tag_read("<job dispatch panic>", "job handler panicked").message;
      }
    }
  } catch (...) {
    failure = "job handler panicked";
  }

  try {
    Status bookkeeping;
    if (outcome) {
      if (std::holds_alternative<jobs::Completed>(*outcome)) {
        DbConnectionGuard db = connection();
        bookkeeping = complete_job_on_connection(*db, job);
      } else {
        bookkeeping = skip_job(job, std::get<jobs::Skipped>(*outcome).reason);
      }
    } else {
      bookkeeping = handle_job_failure(job, failure.value_or("job handler panicked"));
    }
    if (!bookkeeping) {
      tracing::emit(Level::Error, kDispatchJobsTarget, "job completion bookkeeping failed",
                    {{"job_id", job.id}, {"error", bookkeeping.error().message}});
    }
  } catch (...) {
    tracing::emit(Level::Error, kDispatchJobsTarget, "job worker panicked",
                  {{"job_id", job.id}, {"job_type", job.job_type}});
    if (auto marked = fail_job(job, "job worker panicked"); !marked) {
      tracing::emit(Level::Error, kDispatchJobsTarget, "failed to record job panic",
                    {{"job_id", job.id}, {"mark_error", marked.error().message}});
    }
  }
}

namespace {
template <typename Claim>
Result<bool> process_one(const LocalLibrary& library, Claim claim) {
  // A read-only engine can claim nothing; answering "nothing pending" ends the callers' loops.
  if (library.is_read_only()) return false;
  while (true) {
    auto attempt = claim();
    if (!attempt) return std::move(attempt).error();
    if (std::holds_alternative<jobs::Retry>(*attempt)) continue;
    if (std::holds_alternative<jobs::Empty>(*attempt)) return false;
    library.process_claimed_job(std::get<jobs::Claimed>(*attempt).job);
    return true;
  }
}
}  // namespace

Result<bool> LocalLibrary::process_one_pending_job_for_folder_ids(
    const std::vector<std::int64_t>& folder_ids) const {
  if (folder_ids.empty()) return false;
  return process_one(*this, [&] {
    return atomic_claim_read_tags_job(folder_ids, std::int64_t{0});
  });
}

Result<bool> LocalLibrary::process_one_pending_job_for_file_ids(
    const std::vector<std::int64_t>& file_ids) const {
  if (file_ids.empty()) return false;
  return process_one(*this, [&] { return atomic_claim_read_tags_job_for_files(file_ids); });
}

Result<bool> LocalLibrary::process_one_pending_auxiliary_job() const {
  return process_one(*this, [&] { return atomic_claim_auxiliary_job(); });
}

void LocalLibrary::record_job_skip(const ClaimedJob& job, std::string_view code,
                                   std::string_view detail, std::string_view category) const {
  const auto run = job.folder_id ? scan_skips::active_scan_run_id(scan_session(), *job.folder_id) : std::nullopt;
  const auto parsed = scan_skips::category_from_text(category).value_or(ScanSkipCategory::Other);
  if (auto s = scan_skips::record_scan_skip(*this, run, jobs::job_label(job), code, detail, parsed);
      !s) {
    tracing::emit(Level::Warn, kDispatchJobsTarget, "failed to record scan skip",
                  {{"job_id", job.id}, {"record_error", s.error().message}});
  }
}

Result<bool> LocalLibrary::try_complete_artwork_job_if_linked(sqlite::Database& db,
                                                              const ClaimedJob& job) {
  if (!jobs::is_artwork_kind(job.job_type)) return false;
  auto album = album_of_job_file(db, job);
  if (!album) return std::move(album).error();
  if (!*album) return false;
  auto linked = db.query_optional<std::int64_t>(
      "SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", **album);
  if (!linked) return std::move(linked).error();
  if (!*linked || **linked == 0) return false;
  if (auto s = complete_job_on_connection(db, job); !s) return std::move(s).error();
  return true;
}

Status LocalLibrary::handle_job_failure(const ClaimedJob& job, std::string_view reason) const {
  const auto category_text = [](ScanSkipCategory c) { return scan_skips::category_text(c); };
  if (jobs::is_artwork_kind(job.job_type) && jobs::is_artwork_hash_unique_conflict(reason)) {
    bool linked = false;
    {
      DbConnectionGuard db = connection();
      auto done = try_complete_artwork_job_if_linked(*db, job);
      if (!done) return std::move(done).error();
      linked = *done;
    }
    if (linked) {
      tracing::emit(Level::Info, kDispatchJobsTarget,
                    "artwork hash dedup conflict — album linked, job complete",
                    {{"job_id", job.id}, {"job_type", job.job_type}});
      return {};
    }
    record_job_skip(job, "artwork_dedup", reason, category_text(ScanSkipCategory::TagError));
    return skip_job(job, reason);
  }
  if (jobs::should_terminalize_dispatch_failure(job, reason)) {
    bool linked = false;
    {
      DbConnectionGuard db = connection();
      auto done = try_complete_artwork_job_if_linked(*db, job);
      if (!done) return std::move(done).error();
      linked = *done;
    }
    if (linked) return {};
    std::string_view code = "tag_parse";
    if (jobs::is_artwork_hash_unique_conflict(reason)) {
      code = "artwork_dedup";
    } else if (jobs::is_non_transient_db_constraint(reason)) {
      code = "constraint";
    } else if (job.job_type == "hash_file") {
      code = "hash_error";
    }
    record_job_skip(job, code, reason, category_text(jobs::terminal_skip_category(reason)));
    return skip_job(job, reason);
  }
  if (jobs::is_artwork_kind(job.job_type)) {
    if (jobs::is_timed_out(reason)) {
      record_job_skip(job, "timeout", reason, category_text(ScanSkipCategory::Timeout));
      return skip_job(job, reason);
    }
    if (jobs::is_soft_artwork_error(reason)) {
      record_job_skip(job, "tag_parse", reason, category_text(ScanSkipCategory::TagError));
      return skip_job(job, reason);
    }
    return fail_job(job, reason);
  }
  if (job.job_type == "read_tags" && jobs::is_deterministic_tag_parse_failure(reason) &&
      job.attempt_count + 1 > 2) {
    tracing::emit(Level::Warn, kDispatchJobsTarget,
                  "tag_parse_parked — deterministic tag parse failure set aside after 3 "
                  "attempt(s): " + std::string(reason),
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"attempt_count", job.attempt_count + 1},
                   {"path", job.file_path.value_or("")}});
    record_job_skip(job, "tag_parse_parked", reason, category_text(ScanSkipCategory::TagError));
    return skip_job(job, reason);
  }
  if (job.job_type == "hash_file" && jobs::is_timed_out(reason)) {
    record_job_skip(job, "timeout", reason, category_text(ScanSkipCategory::Timeout));
    return skip_job(job, reason);
  }
  return fail_job(job, reason);
}

Status LocalLibrary::fail_job(const ClaimedJob& job, std::string_view reason) const {
  const std::int64_t next = job.attempt_count + 1;
  if (next < job.max_attempts || job.job_type != "read_tags") {
    DbConnectionGuard db = connection();
    return fail_job_on_connection(*db, job, reason);
  }
  const std::string_view code = jobs::is_timed_out(reason) ? "timeout" : "tag_read";
  record_job_skip(job, code, reason,
                  scan_skips::category_text(scan_skips::category_from_reason_code(code)));
  return skip_job(job, reason);
}

Status LocalLibrary::release_claimed_job_after_worker_abandon(const ClaimedJob& job,
                                                              std::string_view reason) const {
  auto db = try_connection_for_at(std::chrono::seconds(15));
  if (!db) return errors::invalid_job_type("scan write mutex busy — worker abandon deferred");
  auto transaction = sqlite::Transaction::begin(db->db());
  if (!transaction) return std::move(transaction).error();
  auto running = db->db().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scan_jobs WHERE id = ?1 AND status = 'running' AND claim_token = ?2",
      job.id, job.claim_token);
  if (!running) return std::move(running).error();
  if (*running == 0) return {};
  if (jobs::should_terminalize_abandon_immediately(job, reason)) {
    auto linked = try_complete_artwork_job_if_linked(db->db(), job);
    if (!linked) return std::move(linked).error();
    if (*linked) {
      tracing::emit(Level::Info, kDispatchJobsTarget,
                    "artwork abandon resolved — album already linked, job complete",
                    {{"job_id", job.id}, {"job_type", job.job_type}, {"reason", reason}});
    } else if (auto s = terminalize_worker_abandon_exhausted(db->db(), scan_session(), job, reason); !s) {
      return s;
    }
  } else if (job.attempt_count + 1 < job.max_attempts) {
    if (auto s = fail_job_on_connection(db->db(), job, reason); !s) return s;
    tracing::emit(Level::Warn, kDispatchJobsTarget, "parallel scan worker abandon — job re-queued for retry",
                  {{"job_id", job.id},
                   {"job_type", job.job_type},
                   {"attempt_count", job.attempt_count + 1}});
  } else if (auto s = terminalize_worker_abandon_exhausted(db->db(), scan_session(), job, reason); !s) {
    return s;
  }
  return transaction->commit();
}

Status LocalLibrary::terminalize_worker_abandon_exhausted(sqlite::Database& db,
                                                          scanner::ScanSession& session,
                                                          const ClaimedJob& job,
                                                          std::string_view reason) {
  if (job.job_type == "read_tags" || jobs::is_auxiliary_kind(job.job_type)) {
    const auto run = job.folder_id ? scan_skips::active_scan_run_id(session, *job.folder_id) : std::nullopt;
    if (auto s = scan_skips::insert_scan_skip_on_connection(db, run, jobs::job_label(job), "timeout",
                                                            reason, ScanSkipCategory::Timeout);
        !s) {
      return s;
    }
    return skip_job_on_connection(db, job, reason);
  }
  return fail_job_on_connection(db, job, reason);
}

}  // namespace corvane::local
