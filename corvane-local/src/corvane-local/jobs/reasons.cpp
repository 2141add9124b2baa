#include "corvane-local/jobs/reasons.hpp"

#include <initializer_list>
#include <string>

#include "common/ascii.hpp"

namespace corvane::local::jobs {
namespace {

bool contains_any(std::string_view reason, std::initializer_list<std::string_view> fragments) {
  const std::string lowered = ascii::lower(reason);
  for (std::string_view fragment : fragments) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_artwork_kind(std::string_view job_type) {
  return job_type == "extract_artwork" || job_type == "artwork_repair";
}

bool is_auxiliary_kind(std::string_view job_type) {
  return is_artwork_kind(job_type) || job_type == "hash_file";
}

bool is_timed_out(std::string_view reason) { return contains_any(reason, {"timed out"}); }

bool is_artwork_hash_unique_conflict(std::string_view reason) {
  const std::string lowered = ascii::lower(reason);
  return lowered.find("unique constraint failed") != std::string::npos &&
         lowered.find("artwork.hash") != std::string::npos;
}

bool is_soft_artwork_error(std::string_view reason) {
  return contains_any(reason, {"invalid year", "tag read", "failed to read tags"});
}

bool is_non_transient_db_constraint(std::string_view reason) {
  return contains_any(reason, {"unique constraint failed", "foreign key constraint failed"});
}

bool is_refused_commit_failure_reason(std::string_view reason) {
  return reason == "persist_refused_during_reclaim" || contains_any(reason, {"persist refused"});
}

bool is_stale_generation_failure_reason(std::string_view reason) {
  return reason == "abandoned_by_fence" || reason == "stale_generation" ||
         contains_any(reason, {"stale scan generation"});
}

bool is_transient_worker_abandon_reason(std::string_view reason) {
  return is_stale_generation_failure_reason(reason) || is_refused_commit_failure_reason(reason) ||
         contains_any(reason, {"timed out", "database is locked", "database busy", "ack timed out",
                               "channel closed", "channel disconnected"});
}

bool is_deterministic_tag_parse_failure(std::string_view reason) {
  return contains_any(reason, {"invalid year", "malformed", "invalid tag", "failed to parse",
                               "tag parse", "parse error", "could not read dsd metadata",
                               "invalid or unsupported dsd"});
}

bool should_terminalize_dispatch_failure(const ClaimedJob& job, std::string_view reason) {
  if (is_artwork_hash_unique_conflict(reason) || is_non_transient_db_constraint(reason)) {
    return true;
  }
  return is_auxiliary_kind(job.job_type) && !is_transient_worker_abandon_reason(reason) &&
         !is_timed_out(reason);
}

bool should_terminalize_abandon_immediately(const ClaimedJob& job, std::string_view reason) {
  if (is_artwork_hash_unique_conflict(reason) || is_non_transient_db_constraint(reason)) {
    return true;
  }
  const bool transient = is_transient_worker_abandon_reason(reason);
  if (job.job_type == "read_tags") {
    return contains_any(reason, {"ack timed out", "parallel scan writer ack timed out"}) ||
           !transient;
  }
  if (is_artwork_kind(job.job_type)) {
    return contains_any(reason, {"ack timed out", "timed out"}) || !transient;
  }
  return !transient;
}

scan_skips::ScanSkipCategory terminal_skip_category(std::string_view reason) {
  return is_timed_out(reason) ? scan_skips::ScanSkipCategory::Timeout
                              : scan_skips::ScanSkipCategory::TagError;
}

}  // namespace corvane::local::jobs
