#pragma once
// Tag-read jobs that ended without a result are queued and drained again before a scan reports:
// refused commits, timeouts and tag errors. Beside them: the reclaim of jobs stuck running in a
// drain, the whole-library retry of every set-aside file, and the overlap drain that reads tags
// while the walk still goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/library.hpp"

namespace corvane::scan_supervisor {
class ScanOrchestrationGuards;
}

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

// ---- post-scan retry passes ----
void run_refused_commit_retry_pass(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                   const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers);
void run_timeout_scan_skip_retry_pass(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                      const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers);
void run_tag_error_scan_skip_retry_pass(const local::LocalLibrary& engine,
                                        const std::vector<std::int64_t>& folder_ids,
                                        const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers);

// No job of the drain has ended for at least `min_age` (since `last_progress`) while jobs still
// run: the writer is told to yield, then those jobs are failed.
void reclaim_stuck_scan_stragglers(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                   std::chrono::steady_clock::time_point last_progress,
                                   std::chrono::steady_clock::duration min_age, std::string_view context,
                                   const scan_supervisor::ScanOrchestrationGuards& guards,
                                   const local::jobs::parallel_drain::ParallelScanDrainHandle* drain);

// ---- whole-library retry ----
struct BulkScanSkipRetryReport {
  std::uint32_t timeout_retried = 0;
  std::uint32_t tag_error_retried = 0;
  std::uint32_t total_retried = 0;
  std::uint64_t drain_processed = 0;
  std::uint64_t drain_errors = 0;
  std::uint32_t albums_after = 0;
  std::uint64_t relinked_n = 0;
};
nlohmann::json bulk_scan_skip_retry_report_json(const BulkScanSkipRetryReport& report);

using BulkRetryProgress = std::function<void(const nlohmann::json& payload)>;
Result<BulkScanSkipRetryReport> run_bulk_scan_skip_retry_drain(LocalCoreHandle& core,
                                                               const BulkRetryProgress& progress);

// ---- walk worker and overlap drain ----
std::optional<local::model::ScanRun> recover_folder_scan_run(const local::LocalLibrary& engine, std::int64_t folder_id);
bool needs_scan_job_drain(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids);
// All pending read-tags jobs of the folders, to the end: (processed, errors).
Result<std::pair<std::uint64_t, std::uint64_t>> drain_read_tags_for_bulk_retry(const local::LocalLibrary& engine,
                                                                                const std::vector<std::int64_t>& folder_ids);

class OverlapTagReadDrain {
 public:
  OverlapTagReadDrain();

  // Starts the drain once: for the first walked folder that leaves jobs pending, with workers.
  void ensure_started(const local::LocalLibrary& engine, std::int64_t folder_id, std::int64_t pending_jobs,
                      std::size_t workers, const scan_supervisor::ScanOrchestrationGuards& guards);
  void register_folder(std::int64_t folder_id);
  // Starts reading a folder's tags beside its walk, once the walk has committed tag reads and
  // its run row: the folder's later tag reads are taken as the walk commits them. False while
  // there is nothing to read yet, and once the walk is over (the walked folder joins then).
  bool start_beside_walk(const local::LocalLibrary& engine, std::int64_t folder_id, std::size_t workers,
                         const scan_supervisor::ScanOrchestrationGuards& guards);
  // A folder read beside its walk that the run then leaves out: its remaining tag reads stay
  // queued and it is no longer an active scan run.
  void withdraw_folder(local::scanner::ScanSession& session, std::int64_t folder_id);
  bool started() const { return started_; }
  const local::jobs::parallel_drain::FolderRegistry& folders() const { return folders_; }
  local::jobs::parallel_drain::ParallelScanDrainHandle* handle() { return handle_ ? &*handle_ : nullptr; }
  // Stops and joins the drain (bounded); nothing when it never started.
  void stop_and_join(std::chrono::nanoseconds limit);

  std::uint64_t walk_files_found = 0;
  std::uint64_t walk_files_skipped = 0;

 private:
  local::jobs::parallel_drain::FolderRegistry folders_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<local::jobs::parallel_drain::ParallelScanDrainHandle> handle_;
  bool started_ = false;
  std::vector<std::int64_t> read_beside_walk_;
};

}  // namespace corvane::local_core_adapter
