#pragma once
// The scan-skip ledger as the job queue and the drain use it: one open entry per file path,
// the active scan run of each folder, and the bulk force-fail of stuck running jobs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scan_skips {

enum class ScanSkipCategory { Unreadable, TagError, Timeout, Permission, Other };

std::string_view category_text(ScanSkipCategory category);
std::optional<ScanSkipCategory> category_from_text(std::string_view text);
ScanSkipCategory category_from_reason_code(std::string_view code);

// The scan run of the folder's running scan, from the process-wide table of active runs.
std::optional<std::int64_t> active_scan_run_id(std::int64_t folder_id);
void set_active_scan_run(std::int64_t folder_id, std::int64_t scan_run_id);
void clear_active_scan_run(std::int64_t folder_id);

Status insert_scan_skip_on_connection(sqlite::Database& db, std::optional<std::int64_t> scan_run_id,
                                      std::string_view file_path, std::string_view reason_code,
                                      std::string_view reason_detail, ScanSkipCategory category);

// Nothing for a blank path; otherwise on the write connection.
Status record_scan_skip(const LocalLibrary& library, std::optional<std::int64_t> scan_run_id,
                        std::string_view file_path, std::string_view reason_code,
                        std::string_view reason_detail, ScanSkipCategory category);

Status record_post_scan_gated_unstable(const LocalLibrary& library,
                                       const std::vector<std::int64_t>& folder_ids);

// Running jobs of the folders: read-tags ones back to pending, others failed, each with a
// "watchdog" skip entry. Waits at most `wait` for the write connection (0 changed otherwise).
Result<std::uint64_t> fail_running_scan_jobs_with_deadline(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::string_view reason, std::chrono::nanoseconds wait);

// Running jobs of the folders whose last update is older than `running_budget`: skipped.
Result<std::uint64_t> fail_stale_running_scan_jobs_for_folder_ids(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
    std::chrono::nanoseconds running_budget, std::string_view reason);

}  // namespace corvane::local::scan_skips
