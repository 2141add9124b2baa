#pragma once
// The two watchdogs of a scan run: a backstop that force-finalizes the scan a fixed time after
// its start, and a supervisor that force-finalizes a scan whose writer is stuck on the write
// path, reclaims the jobs of a scan that stopped making progress, waits a few turns for a
// bounded writer that is still committing, and force-finalizes when nothing helps. Dropping the
// guards stops and joins both.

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

// Turns in a row the supervisor waits for a bounded writer that is still committing.
inline constexpr std::uint32_t kWriterDeferTurns = 5;

class ScanOrchestrationGuards {
 public:
  // `stalls` (the handle's) outlives the guards; their forced finishes that reclaim nothing
  // are counted there.
  static std::unique_ptr<ScanOrchestrationGuards> start(local::LocalLibrary engine,
                                                        local_library::scan_storage_stall::SessionStalls& stalls,
                                                        ScanGuardTimings timings = {});
  ~ScanOrchestrationGuards();
  ScanOrchestrationGuards(const ScanOrchestrationGuards&) = delete;
  ScanOrchestrationGuards& operator=(const ScanOrchestrationGuards&) = delete;

  // Marks progress: the supervisor's idle time starts again.
  void touch();
  void register_folder(std::int64_t folder_id);
  bool force_finalize_requested() const { return force_finalize_->load(); }
  const std::shared_ptr<std::atomic<bool>>& force_finalize_flag() const { return force_finalize_; }
  const local::jobs::ScanGenerationFence& generation() const { return fence_; }
  // Set while the drains' writers are told to give their batches back: a watchdog raises it
  // with every fence bump, and it stays raised once the scan is force-finalized.
  const std::shared_ptr<std::atomic<bool>>& writer_abandon_flag() const { return writer_abandon_; }
  // `touch` for a drain's progress callback; safe to call after the guards are gone.
  std::function<void()> touch_callback() const;

  struct Shared;

 private:
  explicit ScanOrchestrationGuards(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> force_finalize_;
  local::jobs::ScanGenerationFence fence_;
  std::shared_ptr<std::atomic<bool>> writer_abandon_;
  std::thread supervisor_;
  std::thread backstop_;
};

}  // namespace corvane::scan_supervisor
