#pragma once
// Asking the service to rebind its socket when the channel wedges while the service lives:
// the request file "ipc_channel_reset.request" (inside the service, also a flag of its
// listener's watch), consumed by the listener at its next check. And the strike counter of
// failed pings behind it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::ipc_channel_reset {

// Writes {"new_fp","old_fp","requested_at"} into the request file; errors are ignored.
void request_ipc_channel_reset(std::string_view old_fp, std::optional<std::string_view> new_fp);

// The listener's side of the requests. It remembers which request file it last served, so that
// a file it could not remove rebinds it once and not at every check; one per listener, kept
// across its generations. Safe from any thread.
class ResetRequestWatch {
 public:
  // A request from inside the service: the request file, and the watch's flag, which holds
  // even when the file could not be written.
  void request(std::string_view old_fp, std::optional<std::string_view> new_fp);
  // The flag is up, or a request file it has not served lies in place.
  bool pending() const;
  // Clears the flag, reads and removes the request file: the two fingerprints ("none" when
  // missing), nothing when the file was unreadable or not JSON.
  std::optional<std::pair<std::string, std::string>> take_beacon_fps();

 private:
  // A rewritten file (new inode, time or size) is a new request.
  struct FileSignature {
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
    bool operator==(const FileSignature&) const = default;
  };
  static std::optional<FileSignature> signature_of(const std::filesystem::path& path);

  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  std::optional<FileSignature> served_;  // guarded by mutex_
};

void emit_ipc_channel_reset_beacon(std::string_view old_fp, std::string_view new_fp);
// Removes whatever lies at the socket path.
void cleanup_ipc_socket_file();

}  // namespace corvane::ipc_channel_reset

namespace corvane::ipc_health {

// What a ping that finds no socket file at all says. To a client of the service it says that no
// service runs, and a rebind cannot help; to the service's own probe, whose listener runs, it
// says that the file was taken from under the listener, which only a rebind brings back.
enum class MissingSocket { not_a_strike, strike };

// Counts consecutive channel failures of "ping" among the queries handed to it; the second asks
// for a channel reset through `request_reset`. One per pinger (the service's health probe, the
// application's relay token ladder). Safe from any thread.
class PingHealth {
 public:
  explicit PingHealth(std::function<void()> request_reset, MissingSocket missing_socket = MissingSocket::not_a_strike)
      : request_reset_(std::move(request_reset)), missing_socket_(missing_socket) {}
  void observe_query_result(std::string_view command, std::string_view error_text, bool succeeded);
  unsigned consecutive_strikes() const { return strikes_.load(); }

 private:
  std::function<void()> request_reset_;
  const MissingSocket missing_socket_;
  std::atomic<unsigned> strikes_{0};
};

}  // namespace corvane::ipc_health
