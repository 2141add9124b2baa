#pragma once
// The first library check after start-up: without a full rescan it decides whether the
// catalogue needs any walk at all, runs the one walk that is needed, and then declares the
// library settled. An empty catalogue gets a first-install walk of its uncovered sources;
// otherwise the engine is asked source by source whether anything changed, unchanged sources
// are stamped as verified and the first changed one is walked alone.
//
// The state: 0 not started, 1 running, 2 settled with nothing changed, 3 settled after work (a
// walk was started or a scan completed). One state per library handle, shared by the program's
// pass (the desktop application's or the service's) and every completed scan of that handle;
// the background passes that follow a scan (enrichment, thumbnail backfill) wait for state 3.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/background_tasks.hpp"
#include "common/result.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::local_library::quiet_open {

inline constexpr std::uint8_t kNotRun = 0;
inline constexpr std::uint8_t kRunning = 1;
inline constexpr std::uint8_t kSettledUnchanged = 2;
inline constexpr std::uint8_t kSettledAfterWork = 3;

// The state of `core`.
std::uint8_t quiet_open_state(const local_core_adapter::LocalCoreHandle& core);
// Store 1 in `core` and write the "quiet_open_begin" event.
void begin_quiet_open(local_core_adapter::LocalCoreHandle& core);
// Store 2 or 3 in `core`, then write the "quiet_open_settled" event; the last call wins.
void finish_quiet_open_unchanged(local_core_adapter::LocalCoreHandle& core);
void finish_quiet_open_after_work(local_core_adapter::LocalCoreHandle& core);
inline bool finished_after_work(const local_core_adapter::LocalCoreHandle& core) {
  return quiet_open_state(core) == kSettledAfterWork;
}
inline bool quiet_open_running(const local_core_adapter::LocalCoreHandle& core) {
  return quiet_open_state(core) == kRunning;
}

// True when the catalogue holds no canonical album, also when the count cannot be read.
Result<bool> catalog_totally_empty(local_core_adapter::LocalCoreHandle& core);

// What the digest check asks of the library; the defaults are the background freshness
// operations.
struct DigestOperations {
  std::function<Result<std::vector<scan_orchestration::ScanSource>>()> collect_covered_sources_for_freshness;
  std::function<Result<local::scanner::freshness::FreshnessDecision>(const std::string& path)> evaluate_source_freshness;
  std::function<Status(const std::string& path)> touch_source_last_verified;
  // Whether the source's storage stalled this session; such a source is not examined.
  std::function<bool(const std::string& source_id)> source_backoff_active;
  // Whether a scan runs: one holds the scan slot, or a scan session is active.
  std::function<bool()> scan_session_active;
  // Whether a catalogue reset holds the priority on the catalogue.
  std::function<bool()> reset_latched;
};
// The operations on `core`, which must outlive them.
DigestOperations default_digest_operations(local_core_adapter::LocalCoreHandle& core);

// Nothing to walk, or the first covered source whose digest changed (the sources after it are
// not examined). A latched reset or a running scan ends the check with nothing to walk.
Result<std::optional<scan_orchestration::ScanSource>> run_digest_quiet_open_pass(const DigestOperations& operations);
Result<std::optional<scan_orchestration::ScanSource>> run_digest_quiet_open_pass(
    local_core_adapter::LocalCoreHandle& core);

// Settles after work, then walks the sources through the scan command.
// A requested `stop` skips the walk or cancels the scan it waits on.
Status schedule_first_install_boot_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                        const std::vector<scan_orchestration::ScanSource>& sources,
                                        std::stop_token stop = {});
// The desktop application's pass, blocking; every failure ends in one warning line.
void run_quiet_open_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, std::stop_token stop = {});
// Starts the pass on a thread `tasks` owns and returns at once; once per `library`. The owner's
// stop cancels the walk the pass waits on.
void spawn_quiet_open_pass(LibraryRuntime& library, runtime::BackgroundTasks& tasks);

}  // namespace corvane::local_library::quiet_open
