#pragma once
// The service's lock files and process identity, as both programs see them: where the files
// lie, who a process id is, whether it still lives, and how to stop it. Processes are read
// through /proc and the null signal; nothing here runs a command-line tool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace corvane::daemon {

// Files in the data directory (decided anew on every call).
std::filesystem::path socket_path();           // "corvane.sock"
std::filesystem::path lockfile_path();         // "service.lock"
std::filesystem::path instance_lock_path();    // "service.instance.lock"
std::filesystem::path handoff_record_path();   // "instance_handoff.json"

// Decimal pid text: trimmed, one leading "+" allowed; nothing for anything else or a value
// above 32 bits. Zero is a value here; callers that reject it say so.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

std::optional<std::uint32_t> read_lockfile_pid();
// Creates the data directory and writes this process's id into "service.lock". Fails with
// the error's text ("write lockfile: {}" for the write itself).
Status write_lockfile();
// Deletes "service.lock" when it exists, logging "[Daemon] lockfile removed".
void remove_lockfile();
// Deletes "service.lock" when `pid` no longer runs; otherwise logs "[Daemon] pid={} still
// alive — refusing lockfile removal" and leaves it.
void remove_lockfile_if_pid_dead(std::uint32_t pid);
// Past this age a lock file whose process is gone is broken as stale.
inline constexpr std::chrono::seconds kStaleLockfileAge{1800};
// Deletes "service.lock" unless it names a process that still runs (read afresh: a service the
// manager started meanwhile keeps its file). Only liveness is asked, not who the process is.
void remove_lockfile_if_stale();

// What the update heal's rungs act on, each failing with the text its rung logs: the service
// named by "service.lock" ("no service lockfile pid", "lockfile pid={} is not corvane-service").
Result<std::uint32_t> heal_service_pid();
// `signal_number` to that service (the signal's own outcome is not examined); its pid.
Result<std::uint32_t> heal_signal_service(int signal_number);
// Deletes "service.lock" once `pid` is gone; else "pid {} still alive — refusing lockfile removal".
Status heal_remove_lockfile_if_pid_dead(std::uint32_t pid);

// Alive unless the null signal answers "no such process": a process of another user that
// refuses the signal still runs.
bool process_alive(std::uint32_t pid);

// The executable a process runs, from /proc/PID/exe; a replaced binary keeps its old path with
// " (deleted)" cut off. Nothing when the link cannot be read.
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);
// The real user id of a process, from /proc/PID/status.
std::optional<uid_t> process_uid(std::uint32_t pid);

// The background service of this user: a process of our uid whose executable is named
// "corvane-service". False for 0 and for anything that cannot be read.
bool is_corvane_service_pid(std::uint32_t pid);

// Another copy of the program this process runs (same executable file, same uid).
bool is_copy_of_own_executable(std::uint32_t pid);

// Polls every 100 ms until the process is gone or the limit passes; answers whether it is gone.
bool wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit);

// SIGKILL to `pid` only when it is this user's background service, then up to `limit` for it
// to go. Answers whether it is gone; any other process is left alone (false while it runs).
bool kill_service_pid(std::uint32_t pid, std::chrono::milliseconds limit);

// SIGTERM, up to 5 s for it to go, SIGKILL, up to 5 s more. Answers whether it is gone.
bool terminate_pid(std::uint32_t pid, std::string_view what);

// The service named by "service.lock" that is alive and really the service.
std::optional<std::uint32_t> running_service_pid();

// Polls "service.lock" every 100 ms until it names a live service process.
bool wait_for_service_lockfile_alive(std::chrono::milliseconds limit);

// How long an install or a start waits for the service to come up.
inline constexpr std::chrono::seconds kServiceStartWait{5};
// kServiceStartWait, or the process's override.
std::chrono::milliseconds service_start_wait();

}  // namespace corvane::daemon
