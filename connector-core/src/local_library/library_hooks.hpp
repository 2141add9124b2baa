#pragma once
// What the engine handle needs of library subsystems that are installed later by the program
// that owns them (the wipe marker, the boot snapshot, the identity-repair finish, the
// background-service stop); the write side defaults to this module's own write gate. Until one is installed its hook answers
// "not available yet", which its caller meets as a failure of that step; hooks whose neighbour
// cannot have left any work behind (no wipe marker can exist without the wipe) answer "nothing
// to do".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hook_slots.hpp"
#include "common/result.hpp"

namespace corvane::local::scanner::dedupe {
struct AlbumDedupeRepairReport;
}

namespace corvane::local_library {

inline constexpr std::string_view kNotAvailableYet = "not available yet";

struct GracefulStopOutcome {
  std::uint64_t held_ms = 0;
  bool exited = false;
  bool forced = false;
};

struct LibraryHooks {
  // Wipe marker (runs a pending wipe before the catalogue opens; whether one is in flight).
  std::function<Status()> execute_pending_wipe_marker_at_boot;
  std::function<bool()> wipe_marker_in_flight;
  // Write side of the catalogue.
  std::function<Status()> finish_library_write_overlay;
  std::function<Status()> ensure_library_write_initialized;
  std::function<void()> reset_library_write_initialized;
  std::function<Status(std::string_view reason)> mark_library_read_degraded;
  // Boot snapshot and start-up milestones (the catalogue turning live defaults to the snapshot's flag).
  std::function<void()> mark_catalog_live;
  std::function<void()> record_service_ready;
  // Identity-repair finish after the start-up re-key.
  std::function<Status(std::string_view source, const local::scanner::dedupe::AlbumDedupeRepairReport& report)>
      finish_album_identity_repair;
  // The background service: the process its lock file names, and its graceful stop.
  std::function<std::optional<std::uint32_t>()> read_service_lockfile_pid;
  std::function<Result<GracefulStopOutcome>()> graceful_stop_service;
  std::function<Status()> start_service;
  // True once the service's lock file names a live process, within `limit`.
  std::function<bool(std::chrono::milliseconds limit)> wait_for_service_lockfile_alive;
  // SIGKILL to the service process `pid` (nothing else is ever killed); true once it is gone
  // within `limit`.
  std::function<bool(std::uint32_t pid, std::chrono::milliseconds limit)> kill_service;
  // Deletes the service's lock file once `pid` no longer runs.
  std::function<void(std::uint32_t pid)> remove_service_lockfile_if_pid_dead;
};

// Installs the hooks the program has (unset members keep their default).
void install_library_hooks(LibraryHooks hooks);
// The installed hooks with every member callable.
std::shared_ptr<const LibraryHooks> library_hooks();
// The hooks as the program last installed them, before the defaults fill the rest.
std::shared_ptr<const LibraryHooks> library_hooks_as_installed();
// Every hook of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> library_hook_slots(const LibraryHooks& set);

// Set while a wipe or rebuild runs; cleared by the initialisation's guard.
std::atomic<bool>& wipe_rebuild_active();

// The library repair status shown by the health check ("Library repair in progress ...").
void set_library_repair_status(std::optional<std::string> text);
std::optional<std::string> library_repair_status();

}  // namespace corvane::local_library
