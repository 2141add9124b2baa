#pragma once
// The two watchdogs of a scan run: a backstop that force-finalizes the scan a fixed time after
// its start, and a supervisor that reclaims the jobs of a scan that stopped making progress
// and force-finalizes when that does not help. Dropping the guards stops and joins both.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane-local/jobs/scan_generation.hpp"
#include "corvane-local/library.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"

namespace corvane::scan_supervisor {

struct ScanGuardTimings {
  std::chrono::milliseconds backstop{std::chrono::hours(24)};
  std::chrono::milliseconds supervisor_period{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(180)};
};

class ScanOrchestrationGuards {
 public:
  // `stalls` (the handle's) outlives the guards; their forced finishes that reclaim nothing
  // are counted there.
  static std::unique_ptr<ScanOrchestrationGuards> start(local::LocalLibrary engine,
                                                        local_library::scan_storage_stall::SessionStalls& stalls);
  ~ScanOrchestrationGuards();
  ScanOrchestrationGuards(const ScanOrchestrationGuards&) = delete;
  ScanOrchestrationGuards& operator=(const ScanOrchestrationGuards&) = delete;

  // Marks progress: the supervisor's idle time starts again.
  void touch();
  void register_folder(std::int64_t folder_id);
  bool force_finalize_requested() const { return force_finalize_->load(); }
  const std::shared_ptr<std::atomic<bool>>& force_finalize_flag() const { return force_finalize_; }
  const local::jobs::ScanGenerationFence& generation() const { return fence_; }
  // Set while the drains' writers are told to give their batches back (a stall is reclaimed).
  const std::shared_ptr<std::atomic<bool>>& writer_abandon_flag() const { return writer_abandon_; }
  // `touch` for a drain's progress callback; safe to call after the guards are gone.
  std::function<void()> touch_callback() const;

  struct Shared;

 private:
  explicit ScanOrchestrationGuards(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> force_finalize_;
  local::jobs::ScanGenerationFence fence_;
  std::shared_ptr<std::atomic<bool>> writer_abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::thread supervisor_;
  std::thread backstop_;
};

}  // namespace corvane::scan_supervisor
