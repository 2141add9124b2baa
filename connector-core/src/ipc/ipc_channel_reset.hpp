#pragma once
// Asking the service to rebind its socket when the channel wedges while the service lives:
// the request file "ipc_channel_reset.request" (or, inside the service, a flag), consumed by
// the listener at its next check. And the strike counter of failed pings behind it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::ipc_channel_reset {

// Writes {"new_fp","old_fp","requested_at"} into the request file and raises the flag of
// this process; errors are ignored.
void request_ipc_channel_reset(std::string_view old_fp, std::optional<std::string_view> new_fp);

// The listener's side of the requests. It remembers which request file it last served, so that
// a file it could not remove rebinds it once and not at every check; one per listener, kept
// across its generations. Safe from any thread.
class ResetRequestWatch {
 public:
  // The flag of this process is up, or a request file it has not served lies in place.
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

  mutable std::mutex mutex_;
  std::optional<FileSignature> served_;  // guarded by mutex_
};

void emit_ipc_channel_reset_beacon(std::string_view old_fp, std::string_view new_fp);
// Removes whatever lies at the socket path.
void cleanup_ipc_socket_file();

}  // namespace corvane::ipc_channel_reset

namespace corvane::ipc_health {

// Counts consecutive channel failures of "ping"; the second asks for a channel reset.
void observe_query_result(std::string_view command, std::string_view error_text, bool succeeded);
unsigned consecutive_strikes();
void reset_for_tests();

}  // namespace corvane::ipc_health
