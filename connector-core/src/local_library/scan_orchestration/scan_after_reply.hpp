#pragma once
// A scan command answers when its terminal event is sent. The rest of the scan (the clean-up
// passes, the stable-id refresh, the follow-ups) runs after the reply on a task of the library's
// handle that keeps the scan slot; it is counted, so that a catalogue close waits for it and a
// new scan starts only once it has ended. A stop of the handle's tasks cancels the scan and
// leaves out its follow-ups.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::scan_after_reply {

// The scans whose work after the reply is running; the library's handle keeps one for the
// program.
struct FinishingScans {
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t running = 0;  // guarded by mutex
};

// Runs the whole scan; calls the callback when the terminal is sent (at most once).
using ScanBody =
    std::function<Result<scan_orchestration::ScanSummary>(const local_core_adapter::ScanAnswerCallback& answer)>;
// What follows a successful scan, given the scan's final summary.
using AfterReply = std::function<void(const scan_orchestration::ScanSummary& summary)>;

// Starts `scan` holding `slot` and blocks until the reply: the summary handed over at the
// terminal, or the scan's result when it ends without one. `after` runs once the scan has
// returned, on the same thread, before the slot is released. The scan counts among the
// finishing scans of `core`, which its task holds until it ends. Refused once `core`'s tasks
// are stopping.
Result<scan_orchestration::ScanSummary> run_scan_answering_at_terminal(
    std::shared_ptr<local_core_adapter::LocalCoreHandle> core, commands::LocalScanExecution slot, ScanBody scan,
    AfterReply after);

// Scans of `core` that have answered and whose work after the reply is still running.
std::uint64_t scans_finishing_after_reply(local_core_adapter::LocalCoreHandle& core);
// Waits until none is; false when `limit` passed first. Returns at once on such a scan's own
// thread, which would otherwise wait for itself.
bool wait_for_scans_finishing_after_reply(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit);

}  // namespace corvane::local_library::scan_after_reply
