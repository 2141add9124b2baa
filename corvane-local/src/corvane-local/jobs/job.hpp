#pragma once
// A job of the scan job queue as a claim hands it out, and what running it yields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::local {
struct Config;
}

namespace corvane::local::jobs {

struct ClaimedJob {
  std::int64_t id = 0;
  std::string job_type;
  std::optional<std::int64_t> folder_id{};
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> file_path{};
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 3;
  // The claim's fencing token: the job row's claim generation when it was claimed. A write
  // for this job applies only while the row still carries it, so a late writer of an earlier
  // claim (a worker abandoned after its time limit) cannot touch a re-claimed job.
  std::int64_t claim_token = 0;
  bool operator==(const ClaimedJob&) const = default;
};

struct Claimed {
  ClaimedJob job;
};
struct Empty {};
struct Retry {};
using ClaimAttempt = std::variant<Claimed, Empty, Retry>;
// Several jobs claimed by one statement, lowest id first.
struct ClaimedSeveral {
  std::vector<ClaimedJob> jobs;
};
using BatchClaimAttempt = std::variant<ClaimedSeveral, Empty, Retry>;

struct Completed {};
struct Skipped {
  std::string reason;
};
using JobOutcome = std::variant<Completed, Skipped>;

// "<job {id}>" when the job has no file path.
std::string job_label(const ClaimedJob& job);

inline constexpr std::string_view kForceFailPath = "__force_fail__";

// The test hook: a job whose path is exactly "__force_fail__" fails without running, for a
// library whose configuration asks for it (`Config::force_fail_jobs`).
bool is_force_fail_job(const Config& config, const ClaimedJob& job);

}  // namespace corvane::local::jobs
