#pragma once
// The application's scan orchestrator: one scan of the given library sources against the
// library engine, holding the catalogue's scan lock for the whole run and ending with exactly
// one terminal "local-core:scan-progress" payload. Blocks for the whole scan.

#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::local_core_adapter {

struct LocalCoreHandle;

// The limits of a run (test builds shorten them).
struct ScanOrchestratorTimings {
  std::chrono::milliseconds storage_stall{std::chrono::seconds(180)};
  std::chrono::milliseconds reconcile_stall{std::chrono::seconds(90)};
  std::chrono::milliseconds watch_period{250};
  std::chrono::milliseconds scan_lock_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds drain_quiescence{std::chrono::seconds(30)};
  // The watchdogs: the backstop's deadline, the supervisor's period and the idle time after
  // which it reclaims.
  std::chrono::milliseconds backstop{std::chrono::hours(24)};
  std::chrono::milliseconds supervisor_period{std::chrono::seconds(10)};
  std::chrono::milliseconds supervisor_idle{std::chrono::seconds(180)};
};

// Receives each payload after the version-1 contract.
using ScanProgressCallback = std::function<void(nlohmann::json payload)>;
// Receives the summary as the success terminal goes out, before the clean-up passes that
// follow it (the album count is the terminal's).
using ScanAnswerCallback = std::function<void(const scan_orchestration::ScanSummary& summary)>;

// The work the scan leaves behind it (the health check after it) holds a share of `core`.
Result<scan_orchestration::ScanSummary> local_core_scan_sources_with_options(
    const std::shared_ptr<LocalCoreHandle>& core, const std::vector<scan_orchestration::ScanSource>& sources,
    bool force_walk, const ScanProgressCallback& progress, const ScanAnswerCallback& answer_at_terminal = {});

}  // namespace corvane::local_core_adapter
