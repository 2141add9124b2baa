#pragma once
// Running one claimed job by its kind.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "corvane-local/jobs/job.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::jobs {

// 180 s for "read_tags", 195 s for the artwork kinds, 150 s for any other.
std::chrono::seconds dispatch_time_limit(std::string_view job_type);

Result<JobOutcome> dispatch_job_inner(const LocalLibrary& library, const ClaimedJob& job);

// Processes auxiliary jobs until none is pending or `stop` is asked between two jobs;
// (processed, errors).
std::pair<std::uint32_t, std::uint32_t> drain_auxiliary_scan_jobs_blocking(
    const LocalLibrary& library, const std::stop_token& stop = {});

}  // namespace corvane::local::jobs
