#pragma once
// What the library engine tells and asks the areas its program owns around it, one small
// interface per callback group (the background service's lock file, the background service's
// process), and the owner object each program builds once, with those parts and the state the
// library keeps for it (the start-up milestones, the thumbnail backfill's answers, where a
// share's wake is shown, who runs the enrichment worker). The program hands its owner to the
// LibraryRuntime it builds; the engine's own code reaches it through the engine handle that
// runtime holds.
//
// Thread contract for every member: called on the thread doing the library work (the engine's
// start thread, a command body or a blocking-pool worker, a reset's completion thread), never
// on the I/O threads. The service members block while they wait on the service process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::boot_phase_timing {
class BootPhaseTimings;
}

namespace corvane::thumb_cache {
class BackfillListener;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::events {
class EventSink;
}

namespace corvane::local_library {

inline constexpr std::string_view kNotAvailableYet = "not available yet";

struct GracefulStopOutcome {
  std::uint64_t held_ms = 0;
  bool exited = false;
  bool forced = false;
};

// The background service's lock file: the process it names.
class ServiceLockFile {
 public:
  virtual ~ServiceLockFile() = default;

  virtual std::optional<std::uint32_t> read_service_lockfile_pid() = 0;
};

// The background service's process: its graceful stop, its start, the wait for its lock file,
// its kill and the lock file it leaves.
class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;

  virtual Result<GracefulStopOutcome> graceful_stop_service() = 0;
  virtual Status start_service() = 0;
  // True once the service's lock file names a live process, within `limit`.
  virtual bool wait_for_service_lockfile_alive(std::chrono::milliseconds limit) = 0;
  // SIGKILL to the service process `pid` (nothing else is ever killed); true once it is gone
  // within `limit`.
  virtual bool kill_service(std::uint32_t pid, std::chrono::milliseconds limit) = 0;
  // Deletes the service's lock file once `pid` no longer runs.
  virtual void remove_service_lockfile_if_pid_dead(std::uint32_t pid) = 0;
  // Whether the process `pid` is the live service.
  virtual bool is_live_service(std::uint32_t pid) = 0;
};

// Who owns the enrichment worker, as the program learns it from its sign-in: the session is
// dead, the background service owns token refresh, refresh is being handed to the service.
// Each is false until the program says otherwise.
struct EnrichmentOwnership {
  std::atomic<bool> session_dead{false};
  std::atomic<bool> refresh_owner_active{false};
  std::atomic<bool> refresh_handoff_in_progress{false};
};

// The library areas of one program: the parts it tells and asks, fixed when the program builds
// it. Where a part is absent: no service is known, so the lock file names nobody, a stop or
// start of the service is answered kNotAvailableYet and no wait or kill succeeds; no start-up
// milestone is noted; the thumbnail backfill hears the quiet answers (no scan, no pressure,
// work was done, no window to wait for); no one hears of share wakes.
class LibraryAreas {
 public:
  struct Parts {
    std::shared_ptr<ServiceLockFile> service_lock = nullptr;
    std::shared_ptr<ServiceProcess> service_process = nullptr;
    // The program's start-up milestones: the service ready, the album wall visible.
    std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings = nullptr;
    // What the thumbnail backfill after a scan or quiet open asks; each walk holds it.
    std::shared_ptr<thumb_cache::BackfillListener> backfill = nullptr;
    // Where the progress of a network share's wake goes ("corvane://nas-wake-progress").
    std::shared_ptr<events::EventSink> wake_progress = nullptr;
  };

  LibraryAreas() : LibraryAreas(Parts{}) {}
  explicit LibraryAreas(Parts parts);

  // Nothing where the program has none.
  ServiceLockFile* service_lock() const { return parts_.service_lock.get(); }
  ServiceProcess* service_process() const { return parts_.service_process.get(); }
  boot_phase_timing::BootPhaseTimings* boot_timings() const { return parts_.boot_timings.get(); }
  const std::shared_ptr<events::EventSink>& wake_progress() const { return parts_.wake_progress; }
  // The program's backfill, or the quiet answers.
  const std::shared_ptr<thumb_cache::BackfillListener>& backfill() const { return backfill_; }

  EnrichmentOwnership& enrichment() const { return enrichment_; }

  // The process the service's lock file names; nothing without a lock file part.
  std::optional<std::uint32_t> read_service_lockfile_pid() const;

 private:
  const Parts parts_;
  const std::shared_ptr<thumb_cache::BackfillListener> backfill_;
  mutable EnrichmentOwnership enrichment_;
};

// The owner of the runtime that holds an engine handle, as the engine sees it: the latest
// runtime's while it lives, then the one before it, an owner with no part when none lives.
class HeldLibraryAreas {
 public:
  // Held weakly: the runtime that gives it keeps it alive.
  void hold(const std::shared_ptr<const LibraryAreas>& areas);
  std::shared_ptr<const LibraryAreas> current() const;

 private:
  mutable std::mutex mutex_;  // guards held_
  mutable std::vector<std::weak_ptr<const LibraryAreas>> held_;
  const std::shared_ptr<const LibraryAreas> without_parts_ = std::make_shared<const LibraryAreas>();
};

// The library repair status the engine handle keeps for the health check ("Library repair in
// progress ..."); nothing once its lock was poisoned.
void set_library_repair_status(local_core_adapter::LocalCoreHandle& core, std::optional<std::string> text);
std::optional<std::string> library_repair_status(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library
