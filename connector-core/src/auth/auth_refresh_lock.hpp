#pragma once
// The lock that keeps the application and the background service from refreshing the
// shared sign-in at the same time: an exclusive flock on "auth.refresh.lock" in the data
// directory, held for the whole of one refresh.
//
// The kernel frees the flock of a process that dies, so a dead holder never needs breaking,
// and the file is never deleted: deleting it while a holder had just locked it (before
// writing its pid) would let a second process lock a fresh file beside it, and both would
// spend the same refresh token. The pid in the file names the last holder for the logs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace corvane::auth {

inline constexpr const char* kRefreshLockFileName = "auth.refresh.lock";

struct RefreshLockTiming {
  std::chrono::milliseconds wait_limit = std::chrono::seconds(120);
  std::chrono::milliseconds poll_pause{50};
};
// A free lock whose file names no holder is reported as stale from this age on.
inline constexpr std::chrono::seconds kRefreshLockStaleAge{120};

// A taken lock: it owns the open file; dropping it (closing the file) releases the lock.
class AuthRefreshFileLock {
 public:
  explicit AuthRefreshFileLock(fs::UniqueFd file) : file_(std::move(file)) {}
  AuthRefreshFileLock(AuthRefreshFileLock&&) noexcept = default;
  AuthRefreshFileLock& operator=(AuthRefreshFileLock&&) noexcept = default;

 private:
  fs::UniqueFd file_;
};

struct TakenRefreshLock {
  AuthRefreshFileLock lock;
  std::uint64_t wait_ms = 0;  // from the start of the attempt
};

// "auth.refresh.lock" in `app_support_dir()`, decided anew on every call.
std::filesystem::path refresh_lock_path();

// The holder a lock file's text names: its first line (without a carriage return), trimmed,
// as an unsigned 32-bit decimal number with an optional "+". Nothing for anything else.
std::optional<std::uint32_t> parse_refresh_lock_holder_pid(std::string_view content);
// The holder named by the file at `path`; nothing when it cannot be read.
std::optional<std::uint32_t> read_refresh_lock_holder_pid(const std::filesystem::path& path);

// Whether `pid` is a live process that may hold the lock: this process, or one of our two
// programs (or another copy of this one) running as our user. Pid 0 is never alive.
bool is_refresh_lock_holder_alive(std::uint32_t pid);

// Blocks, trying every `poll_pause`, until the lock is taken (the file, created 0600 when
// missing, then holds this process's id and a line feed) or `wait_limit` has passed.
// Fails with "auth.refresh.lock: {}" and the system's error: the would-block error after the
// limit, any other error (folder, open, write) at once.
Result<TakenRefreshLock> acquire_refresh_file_lock_blocking(const RefreshLockTiming& timing = {});

// Reports a lock its holder left behind: the lock is free and the file names a holder that is
// gone, or names none and is older than kRefreshLockStaleAge. Logs the stale text and writes
// the "auth_refresh_lock_stale_broken" beacon; answers whether it did. A held lock is never
// reported, and the file is left in place.
bool break_stale_auth_refresh_lock_if_needed(const time::Clock& clock = time::system_clock());

}  // namespace corvane::auth
