#pragma once
// The client of the background service's socket: a fresh connection per query, one command
// line out, one JSON line back. Failures come back as texts whose phrases tell a broken
// channel ("connect to daemon", "timed out", ...) from a reply the caller did not like.
// Blocking: call it where the thread may wait.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::ipc {

inline constexpr std::chrono::seconds kDefaultReplyLimit{2};
inline constexpr std::chrono::seconds kEnsureFreshReplyLimit{15};
// A reply longer than this is refused ("daemon response too long").
inline constexpr std::size_t kMaxReplyBytes = 16u * 1024 * 1024;

// The reply line as text: connect to `socket`, write `command` and a line feed, shut the
// sending side, wait up to `reply_limit` for the first line. Error texts:
// "connect to daemon socket: {}", "write to daemon: {}", "shutdown write: {}",
// "daemon response timed out", "no response from daemon".
Result<std::string> exchange_line(const std::filesystem::path& socket, std::string_view command,
                                  std::chrono::milliseconds reply_limit);

// The client of the service's socket, "corvane.sock" in the support folder (looked up at each
// query: a test may choose the folder after its client is built). The queries of one program go
// through the one it builds, so the reply observer it holds hears each of them; a test builds
// its own.
class ServiceClient {
 public:
  ServiceClient() = default;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // The query, its reply parsed ("parse daemon response: {}"). A JSON reply with an `error`
  // member is a success here.
  Result<nlohmann::json> query(std::string_view command,
                               std::chrono::milliseconds reply_limit = kDefaultReplyLimit) const;

  // Called after every query of this client that got a reply, on the thread that read it (the
  // update-integrity check listens here); it must not block.
  void observe_replies(std::function<void(std::string_view command)> observer);

 private:
  mutable std::mutex observer_mutex_;
  std::function<void(std::string_view command)> observer_;  // guarded by observer_mutex_
};

// Whether an error text says the socket channel itself failed.
bool is_ipc_channel_error(std::string_view error_text);
// Whether an error text says there is no socket file at all: no service is running, which is
// not a failing channel.
bool is_service_socket_missing(std::string_view error_text);

}  // namespace corvane::ipc
