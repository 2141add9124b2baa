#pragma once
// The service's refresh heartbeat "auth.service_refresh_heartbeat" in the data directory: the
// Unix time in whole seconds of the service refresh loop's latest turn. It counts only while
// it is 0 to 30 seconds old; a time in the future is stale.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/time.hpp"

namespace corvane::auth::auth_refresh_owner {

// The heartbeat this process wrote last. Socket answers touch it on every token request, on
// the I/O threads: within one second the file would get the same text again, at the cost of
// an fsync each time.
struct HeartbeatThrottle {
  std::mutex mutex;
  std::filesystem::path path;
  std::uint64_t seconds = 0;
};

inline constexpr std::uint64_t kHeartbeatFreshSeconds = 31;

std::filesystem::path service_refresh_heartbeat_path();

// Trimmed decimal text, one optional leading "+", digits only, no overflow; nothing otherwise.
std::optional<std::uint64_t> parse_heartbeat_seconds(std::string_view text);

// The file's content read as a heartbeat at `now_unix` (whole seconds).
bool heartbeat_text_is_fresh(std::string_view text, std::uint64_t now_unix);

// The clock's Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_seconds_now(const time::Clock& clock);

// The heartbeat file is there and fresh (the lock-holder test is the caller's).
bool heartbeat_file_is_fresh(const time::Clock& clock = time::system_clock());

// Writes the clock's time as the heartbeat, owner-only and replaced atomically, when this
// process is the one "service.lock" names; other processes never write it. Once a second at
// most: the file holds whole seconds. A failed write is logged.
void touch_service_refresh_heartbeat(HeartbeatThrottle& throttle, const time::Clock& clock = time::system_clock());

}  // namespace corvane::auth::auth_refresh_owner
