#pragma once
// What the library engine tells and asks the areas its program owns around it, one small
// interface per callback group (the background service's lock file, the background service's
// process, who refreshes the sign-in), and the owner object each program builds its engine handle with, holding those
// parts and what the library keeps for its program (the start-up milestones, the thumbnail
// backfill's answers, where a share's wake is shown, who refreshes the sign-in). The
// engine's own code reaches it as the handle's `library_areas`.
//
// Thread contract for every member: called on the thread doing the library work (the engine's
// start thread, a command body or a blocking-pool worker, a reset's completion thread), never
// on the I/O threads. The service members block while they wait on the service process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};

// Who refreshes the program's sign-in, as its sign-in state tells it: only that process runs
// the enrichment worker. Every answer is read afresh (the files and the process table).
class RefreshOwnership {
 public:
  virtual ~RefreshOwnership() = default;

  virtual bool session_dead() = 0;
  // The background service owns token refresh: a hand-off to it is under way, this process is
  // the service, or the service's refresh heartbeat is fresh.
  virtual bool service_refresh_owner_active() = 0;
  // This program is handing refresh to the service.
  virtual bool handoff_in_progress() = 0;
  // The process "service.lock" names, this one included.
  virtual std::optional<std::uint32_t> service_lock_pid() = 0;
  // `pid` answers a signal-0 probe and is the background service.
  virtual bool is_live_service(std::uint32_t pid) = 0;
};

// The library areas of one program: the parts it tells and asks, fixed when the program builds
// its engine handle. Where a part is absent: no service is known, so the lock file names
// nobody, a stop or start of the service is answered kNotAvailableYet and no wait or kill
// succeeds; without a sign-in nobody else refreshes, so this process runs the enrichment
// worker; no start-up milestone is noted; the thumbnail backfill hears the quiet answers (no
// scan, no pressure, work was done, no window to wait for); no one hears of share wakes.
class LibraryAreas {
 public:
  struct Parts {
    std::shared_ptr<ServiceLockFile> service_lock = nullptr;
    std::shared_ptr<ServiceProcess> service_process = nullptr;
    // Who refreshes the sign-in, which decides who runs the enrichment worker.
    std::shared_ptr<RefreshOwnership> refresh_ownership = nullptr;
    // The program's start-up milestones: the service ready, the album wall visible.
    std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings = nullptr;
    // Builds what the thumbnail backfill after a scan or quiet open asks, once, on the handle
    // being built; each walk holds it.
    std::function<std::shared_ptr<thumb_cache::BackfillListener>(local_core_adapter::LocalCoreHandle& core)> backfill =
        nullptr;
    // Where the progress of a network share's wake goes ("corvane://nas-wake-progress").
    std::shared_ptr<events::EventSink> wake_progress = nullptr;
  };

  // `core`: the handle these areas are built into.
  LibraryAreas(Parts parts, local_core_adapter::LocalCoreHandle& core);
  LibraryAreas(const LibraryAreas&) = delete;
  LibraryAreas& operator=(const LibraryAreas&) = delete;

  // Nothing where the program has none.
  ServiceProcess* service_process() const { return parts_.service_process.get(); }
  RefreshOwnership* refresh_ownership() const { return parts_.refresh_ownership.get(); }
  boot_phase_timing::BootPhaseTimings* boot_timings() const { return parts_.boot_timings.get(); }
  const std::shared_ptr<events::EventSink>& wake_progress() const { return parts_.wake_progress; }
  // The program's backfill, or the quiet answers.
  const std::shared_ptr<thumb_cache::BackfillListener>& backfill() const { return backfill_; }

  // The process the service's lock file names; nothing without a lock file part.
  std::optional<std::uint32_t> read_service_lockfile_pid() const;

 private:
  const Parts parts_;
  const std::shared_ptr<thumb_cache::BackfillListener> backfill_;
};

// The library repair status the engine handle keeps for the health check ("Library repair in
// progress ..."); nothing once its lock was poisoned.
void set_library_repair_status(local_core_adapter::LocalCoreHandle& core, std::optional<std::string> text);
std::optional<std::string> library_repair_status(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library
