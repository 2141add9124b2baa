#pragma once
// What the library engine asks of the areas its program owns around it: the wipe marker, the
// write side, the boot snapshot, the identity-repair finish, the start-up milestones and the
// background service. The program hands one listener to the LibraryRuntime it builds; the
// engine's own code reaches it through the engine handle that runtime holds.
//
// Thread contract for every member: called on the thread doing the library work (the engine's
// start thread, a command body or a blocking-pool worker, a reset's completion thread), never
// on the I/O threads. execute_pending_wipe_marker_at_boot runs while the engine initialisation
// holds the engine state, so it must not open the engine itself. The service members block
// while they wait on the service process.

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

namespace corvane::local::scanner::dedupe {
struct AlbumDedupeRepairReport;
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

class LibraryListener {
 public:
  virtual ~LibraryListener() = default;

  // Wipe marker: runs a pending wipe before the engine of `core` opens; whether one is in flight.
  virtual Status execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core) = 0;
  virtual bool wipe_marker_in_flight() = 0;
  // Write side of the catalogue of `core`.
  virtual Status finish_library_write_overlay() = 0;
  virtual Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core) = 0;
  virtual void reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core) = 0;
  virtual Status mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core, std::string_view reason) = 0;
  // The boot snapshot of `core`, and start-up milestones.
  virtual void mark_catalog_live(local_core_adapter::LocalCoreHandle& core) = 0;
  virtual void record_service_ready() = 0;
  virtual void record_albums_visible() = 0;
  // Identity-repair finish on the catalogue of `core` after the start-up re-key.
  virtual Status finish_album_identity_repair(local_core_adapter::LocalCoreHandle& core, std::string_view source,
                                              const local::scanner::dedupe::AlbumDedupeRepairReport& report) = 0;
  // The background service: the process its lock file names, and its graceful stop.
  virtual std::optional<std::uint32_t> read_service_lockfile_pid() = 0;
  virtual Result<GracefulStopOutcome> graceful_stop_service() = 0;
  virtual Status start_service() = 0;
  // True once the service's lock file names a live process, within `limit`.
  virtual bool wait_for_service_lockfile_alive(std::chrono::milliseconds limit) = 0;
  // SIGKILL to the service process `pid` (nothing else is ever killed); true once it is gone
  // within `limit`.
  virtual bool kill_service(std::uint32_t pid, std::chrono::milliseconds limit) = 0;
  // Deletes the service's lock file once `pid` no longer runs.
  virtual void remove_service_lockfile_if_pid_dead(std::uint32_t pid) = 0;

  // Who owns the enrichment worker: the sign-in's session is dead, the background service owns
  // token refresh, refresh is being handed to the service, a process id is a live service.
  virtual bool enrichment_session_dead() = 0;
  virtual bool refresh_owner_active() = 0;
  virtual bool refresh_handoff_in_progress() = 0;
  virtual bool is_live_service(std::uint32_t pid) = 0;

  // What the thumbnail backfill after a scan or quiet open asks, for a walk on the walker of
  // `core`; the walk holds it.
  virtual std::shared_ptr<thumb_cache::BackfillListener> backfill_listener(
      local_core_adapter::LocalCoreHandle& core) = 0;
  // Where the progress of a network share's wake goes ("corvane://nas-wake-progress"); none
  // drops it.
  virtual std::shared_ptr<events::EventSink> wake_progress_sink() = 0;
};

// For a program (or a test) without those areas: the library's own wipe marker, write side,
// boot snapshot and identity repair serve it; no service is known, so the lock file names
// nobody, a stop or start of the service is answered "not available yet", no wait or kill
// succeeds; there is no sign-in, so no session is dead and no service owns refresh; the
// backfill hears the quiet answers; no one hears of share wakes. A program or test derives
// from it to answer only what it has.
class NoLibraryListener : public LibraryListener {
 public:
  NoLibraryListener();
  Status execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core) override;
  bool wipe_marker_in_flight() override;
  Status finish_library_write_overlay() override;
  Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core) override;
  void reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core) override;
  Status mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core, std::string_view reason) override;
  void mark_catalog_live(local_core_adapter::LocalCoreHandle& core) override;
  void record_service_ready() override {}
  void record_albums_visible() override {}
  Status finish_album_identity_repair(local_core_adapter::LocalCoreHandle& core, std::string_view source,
                                      const local::scanner::dedupe::AlbumDedupeRepairReport& report) override;
  std::optional<std::uint32_t> read_service_lockfile_pid() override { return std::nullopt; }
  Result<GracefulStopOutcome> graceful_stop_service() override;
  Status start_service() override;
  bool wait_for_service_lockfile_alive(std::chrono::milliseconds) override { return false; }
  bool kill_service(std::uint32_t, std::chrono::milliseconds) override { return false; }
  void remove_service_lockfile_if_pid_dead(std::uint32_t) override {}
  bool enrichment_session_dead() override { return false; }
  bool refresh_owner_active() override { return false; }
  bool refresh_handoff_in_progress() override { return false; }
  bool is_live_service(std::uint32_t) override { return false; }
  std::shared_ptr<thumb_cache::BackfillListener> backfill_listener(local_core_adapter::LocalCoreHandle&) override {
    return backfill_listener_;
  }
  std::shared_ptr<events::EventSink> wake_progress_sink() override { return nullptr; }

 private:
  const std::shared_ptr<thumb_cache::BackfillListener> backfill_listener_;
};

inline std::shared_ptr<LibraryListener> no_library_listener() { return std::make_shared<NoLibraryListener>(); }

// The listener of the runtime that holds an engine handle, as the engine sees it: the latest
// runtime's while it lives, then the one before it, the null one when none lives.
class HeldLibraryListener {
 public:
  // Held weakly: the runtime that gives it keeps it alive.
  void hold(const std::shared_ptr<LibraryListener>& listener);
  std::shared_ptr<LibraryListener> current() const;

 private:
  mutable std::mutex mutex_;  // guards listeners_
  mutable std::vector<std::weak_ptr<LibraryListener>> listeners_;
  const std::shared_ptr<LibraryListener> fallback_ = no_library_listener();
};

// The library repair status the engine handle keeps for the health check ("Library repair in
// progress ..."); nothing once its lock was poisoned.
void set_library_repair_status(local_core_adapter::LocalCoreHandle& core, std::optional<std::string> text);
std::optional<std::string> library_repair_status(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library
