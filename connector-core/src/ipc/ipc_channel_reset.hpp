#pragma once
// Asking the service to rebind its socket when the channel wedges while the service lives:
// the request file "ipc_channel_reset.request" (or, inside the service, a flag), consumed by
// the listener at its next check. And the strike counter of failed pings behind it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::ipc_channel_reset {

// Writes {"new_fp","old_fp","requested_at"} into the request file and raises the flag of
// this process; errors are ignored.
void request_ipc_channel_reset(std::string_view old_fp, std::optional<std::string_view> new_fp);
bool ipc_channel_reset_pending();
// Clears the flag, reads and removes the request file: the two fingerprints ("none" when
// missing), nothing when the file was unreadable or not JSON.
std::optional<std::pair<std::string, std::string>> take_ipc_channel_reset_beacon_fps();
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
