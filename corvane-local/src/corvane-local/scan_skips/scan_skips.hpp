#pragma once
// The scan-skip ledger: one open entry per file path that the engine failed to bring into the
// catalogue, the active scan run of each folder, the retry passes, the records the connector
// shows, and the cleanup of jobs and scan runs that a scan gave up on.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}
namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scan_skips {

enum class ScanSkipCategory { Unreadable, TagError, Timeout, Permission, Other };

std::string_view category_text(ScanSkipCategory category);
std::optional<ScanSkipCategory> category_from_text(std::string_view text);
// The category of a job-failure reason; the code is compared exactly, letter case included.
ScanSkipCategory category_from_reason_code(std::string_view code);

// The listed detail: more than 512 characters become the first 511 and "…".
std::optional<std::string> truncate_scan_skip_reason_detail(std::optional<std::string> detail);

// ---- the session's map folder id -> scan run of the scan now running for it ----
// A poisoned map changes nothing and answers that no folder has a running scan.
std::optional<std::int64_t> active_scan_run_id(scanner::ScanSession& session, std::int64_t folder_id);
void set_active_scan_run_map(scanner::ScanSession& session, std::map<std::int64_t, std::int64_t> runs);
void clear_active_scan_run_map(scanner::ScanSession& session);
void clear_active_scan_runs_for(scanner::ScanSession& session, const std::vector<std::int64_t>& folder_ids);
void set_active_scan_run(scanner::ScanSession& session, std::int64_t folder_id, std::int64_t scan_run_id);
void clear_active_scan_run(scanner::ScanSession& session, std::int64_t folder_id);

// ---- records handed to the connector ----
struct ScanSkipSummary {
  std::uint64_t unreadable = 0;
  std::uint64_t tag_error = 0;
  std::uint64_t timeout = 0;
  std::uint64_t permission = 0;
  std::uint64_t other = 0;
  bool operator==(const ScanSkipSummary&) const = default;
};

struct ScanSkipRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> scan_run_id;
  std::string file_path;
  std::string reason_code;
  std::optional<std::string> reason_detail;
  std::string category;
  std::string first_seen_at;
  std::string last_seen_at;
};

struct SourceAttentionSummary {
  std::int64_t folder_id = 0;
  std::optional<std::string> label;
  std::string root_path;
  std::int64_t unresolved_skips = 0;
  std::int64_t file_errors = 0;
  std::int64_t missing_files = 0;
  std::optional<std::string> last_verified_at;
};

// ---- recording and resolving ----
// Updates the path's open row in place, or opens one. Stores any path it is given.
Status insert_scan_skip_on_connection(sqlite::Database& db, std::optional<std::int64_t> scan_run_id,
                                      std::string_view file_path, std::string_view reason_code,
                                      std::string_view reason_detail, ScanSkipCategory category);

// Nothing for a blank path or (except for "dir_timeout") a path the walk ignores; otherwise
// on the write connection.
Status record_scan_skip(const LocalLibrary& library, std::optional<std::int64_t> scan_run_id,
                        std::string_view file_path, std::string_view reason_code,
                        std::string_view reason_detail, ScanSkipCategory category);

// One open marker row per number of folders whose drain never went quiet.
Status record_post_scan_gated_unstable(const LocalLibrary& library,
                                       const std::vector<std::int64_t>& folder_ids);

// Resolves the open skips of files that are now present with a present track.
Result<std::uint64_t> resolve_recovered_scan_skips(const LocalLibrary& library);

// ---- retrying ----
// Queues a read_tags job for the skip's file and resolves the skip; false (nothing written)
// when the skip is not open or no file row carries its path.
Result<bool> retry_scan_skip(const LocalLibrary& library, std::int64_t skip_id);
Result<std::uint32_t> retry_all_unresolved_timeout_scan_skips(const LocalLibrary& library);
// Leaves "tag_parse_parked" rows open: they are terminal for the automatic passes.
Result<std::uint32_t> retry_all_unresolved_tag_error_scan_skips(const LocalLibrary& library);
Result<std::uint32_t> retry_all_tag_error_scan_skips_including_terminal(const LocalLibrary& library);

// ---- reading ----
// Newest last_seen_at first, ties by higher id.
Result<std::vector<ScanSkipRow>> list_unresolved_scan_skips(const LocalLibrary& library,
                                                            std::uint32_t limit,
                                                            std::uint32_t offset);
Result<std::uint64_t> count_unresolved_scan_skips(const LocalLibrary& library);
Result<ScanSkipSummary> scan_skip_summary_unresolved_on_connection(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scan_run_ids);
Result<ScanSkipSummary> scan_skip_summary_unresolved(const LocalLibrary& library);
Result<ScanSkipSummary> scan_skip_summary_unresolved_for_scan_runs(
    const LocalLibrary& library, const std::vector<std::int64_t>& scan_run_ids);
// One entry per existing folder of the list, in ascending folder id.
Result<std::vector<SourceAttentionSummary>> per_source_attention_summary(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids);

// ---- jobs and scan runs a scan gave up on ----
// On the caller's write connection, without a transaction of its own: closes the folders'
// running scan runs as incomplete, records a "watchdog" skip per running job with a path,
// puts running read_tags jobs back to pending with at least one attempt left and fails the
// other running non-enrichment jobs. Returns the number of jobs changed.
Result<std::uint64_t> fail_running_scan_jobs_on_connection(sqlite::Database& db,
                                                           const LocalLibrary& library,
                                                           const std::vector<std::int64_t>& folder_ids,
                                                           std::string_view error_text);
Result<std::uint64_t> mark_running_scan_runs_incomplete_on_connection(
    sqlite::Database& db, const std::vector<std::int64_t>& folder_ids);

// The same behind a bounded wait for the write connection; 0 with a warning when it stays taken.
Result<std::uint64_t> fail_running_scan_jobs_with_deadline(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::string_view reason, std::chrono::nanoseconds wait);

struct WriteConnectionBusy {
  bool operator==(const WriteConnectionBusy&) const = default;
};
// The number of jobs changed, or busy when the write connection stayed taken for the wait.
using TryFailOutcome = std::variant<std::uint64_t, WriteConnectionBusy>;
Result<TryFailOutcome> try_fail_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::string_view error_text, std::chrono::nanoseconds wait);

// Running non-enrichment jobs of the folders untouched for `stale_age` (whole seconds, at least
// one) become skipped, each with a "watchdog" skip.
Result<std::uint64_t> fail_stale_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::chrono::nanoseconds stale_age, std::string_view reason);

struct JobStatusCounts {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  bool operator==(const JobStatusCounts&) const = default;
};
struct JobOutcomeSummary {
  std::int64_t complete = 0;
  std::int64_t failed_or_skipped = 0;
  std::int64_t pending_or_running = 0;
  bool operator==(const JobOutcomeSummary&) const = default;
};
// Enrichment jobs are never counted.
Result<JobStatusCounts> scan_job_status_counts_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids);
Result<JobOutcomeSummary> scan_job_outcome_summary_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids);

}  // namespace corvane::local::scan_skips
