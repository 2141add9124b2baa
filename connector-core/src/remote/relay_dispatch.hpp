#pragma once
// Transport commands that remote clients send over the relay: the intake that recognises a
// command message and builds the reply carrying its correlation id, and the dispatch worker
// that runs each command on a thread of its own pool, so a command that outlives its reply
// limit keeps running beside the ones after it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::zelto_bridge {

// Runs one command of the transport command table (the page's transport bridge in the app).
using RelayCommandRunner = std::function<Result<nlohmann::json>(std::string_view command, const nlohmann::json& args)>;

inline constexpr std::chrono::seconds kRelayDispatchReplyLimit{12};
inline constexpr std::string_view kRelayDispatchTimedOut = "relay dispatch timed out after 12s";
inline constexpr std::string_view kRelayDispatchDropped = "relay dispatch worker dropped response channel";

class RelayDispatchWorker {
 public:
  // `threads`: how many commands may run at once.
  explicit RelayDispatchWorker(RelayCommandRunner run, std::chrono::milliseconds reply_limit = kRelayDispatchReplyLimit,
                               unsigned threads = 2);
  ~RelayDispatchWorker();  // waits for running commands
  RelayDispatchWorker(const RelayDispatchWorker&) = delete;
  RelayDispatchWorker& operator=(const RelayDispatchWorker&) = delete;

  // Runs the command on the pool and waits for its outcome at most the reply limit; a command
  // that takes longer is answered with kRelayDispatchTimedOut and runs on to its end.
  Result<nlohmann::json> dispatch(const std::string& command, const nlohmann::json& args);
  // Notes that `command` reached the app over the relay, the last-resort path: its beacon, at
  // most once per command in the beacon window.
  void note_relayed(std::string_view command);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The reply to one inbound relay text ("correlation_id", "ok", "result" or "error", "type"
// "transport_result"), or nothing when the text is not a transport command message. Relayed
// paths are checked here before anything runs, a file outside the library folders against the
// catalogue of `library`; a stream URL is admitted by the table, as on every other road.
std::optional<nlohmann::json> handle_transport_command(RelayDispatchWorker& worker,
                                                      local_core_adapter::LocalCoreHandle& library,
                                                      std::string_view text);

// A relayed command name as it may stand in a log line: at most 64 bytes, control bytes escaped.
std::string relayed_name_for_log(std::string_view name);

}  // namespace corvane::zelto_bridge
