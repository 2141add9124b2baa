#pragma once
// The failure-reason tests: failure reasons are free text, classified by the phrases the
// engine's own error texts carry.

#include <string_view>

#include "corvane-local/jobs/job.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::jobs {

bool is_artwork_kind(std::string_view job_type);
bool is_auxiliary_kind(std::string_view job_type);
// The lower-cased reason contains "timed out".
bool is_timed_out(std::string_view reason);

bool is_artwork_hash_unique_conflict(std::string_view reason);
bool is_soft_artwork_error(std::string_view reason);
bool is_non_transient_db_constraint(std::string_view reason);
bool is_refused_commit_failure_reason(std::string_view reason);
bool is_stale_generation_failure_reason(std::string_view reason);
bool is_transient_worker_abandon_reason(std::string_view reason);
bool is_deterministic_tag_parse_failure(std::string_view reason);
bool should_terminalize_dispatch_failure(const ClaimedJob& job, std::string_view reason);
bool should_terminalize_abandon_immediately(const ClaimedJob& job, std::string_view reason);
scan_skips::ScanSkipCategory terminal_skip_category(std::string_view reason);

}  // namespace corvane::local::jobs
