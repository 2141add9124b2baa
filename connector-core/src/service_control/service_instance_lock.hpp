#pragma once
// "service.instance.lock": the flock the background service holds for its whole life, and the
// pid written into it. The service takes it at start; the application only looks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace corvane::service_instance_lock {

// Creates the data directory, opens (creates, never truncates) the lock file, close-on-exec:
// a child the service spawns must never inherit the lock.
Result<fs::UniqueFd> open_lock_file();
// The pid written in the file; nothing for 0, garbage or a read error.
std::optional<std::uint32_t> read_holder_pid(int fd);

struct Acquired {
  fs::UniqueFd file;
  std::uint32_t pid = 0;
};
struct HeldByOther {
  std::optional<std::uint32_t> holder;
  std::uint32_t our_pid = 0;
};
using Attempt = std::variant<Error, HeldByOther, Acquired>;

// One non-blocking attempt; on success the file holds our pid.
Attempt try_acquire_os();

// Retries every 50 ms until `window` has passed (one attempt for a zero window).
Attempt acquire_within(std::chrono::milliseconds window);

// The id of a live background service named by the lock file, not this process.
std::optional<std::uint32_t> peek_instance_lock_holder();
// Another process that holds the lock, by a momentary lock attempt.
std::optional<std::uint32_t> instance_lock_held_by_other();

}  // namespace corvane::service_instance_lock
