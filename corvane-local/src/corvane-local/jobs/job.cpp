#include "corvane-local/jobs/job.hpp"

#include "corvane-local/config.hpp"

namespace corvane::local::jobs {

std::string job_label(const ClaimedJob& job) {
  return job.file_path ? *job.file_path : "<job " + std::to_string(job.id) + ">";
}

bool is_force_fail_job(const Config& config, const ClaimedJob& job) {
  return config.force_fail_jobs && job.file_path && *job.file_path == kForceFailPath;
}

}  // namespace corvane::local::jobs
