#pragma once
// Liveness of the web view's command pipe, seen from the native side. Every dispatch counts
// as activity; the first activity of the process, and the first after more than 180 seconds
// of silence, is written to both logs as "event_pipe_reconnected" with the ages of the last
// activity and of the last web-view heartbeat.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"

namespace corvane::diagnostic_log::event_pipe {

inline constexpr std::chrono::milliseconds kDeadThreshold{180'000};
// The source recorded for every invocation that arrives over the shell's command bridge.
inline constexpr std::string_view kIpcInvokeSource = "ipc_invoke";
inline constexpr std::string_view kJsHeartbeatSource = "js_heartbeat";
inline constexpr std::string_view kIpcDispatchSource = "ipc_dispatch";

// The monotonic clock behind the ages; tests drive one by hand.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// One program's record of its pipe: the last activity, the last web-view heartbeat and the
// playback-event lines held for the next reconnect record. The shared state keeps one as its
// part. Safe from any thread; its calls write to the logs and do not block otherwise.
class EventPipeLiveness {
 public:
  // The program's record: the steady clock, and this machine's identifier in the reconnect
  // record, which ties the record to the machine's other fleet records.
  EventPipeLiveness();
  // "machine_id" of the reconnect record is null while `machine_id` is empty.
  EventPipeLiveness(MonotonicNow now, std::function<std::string()> machine_id);

  // Records one activity from `source`; writes the reconnect record when it ends a silence.
  void record_pipe_activity(std::string_view source);

  // Notes the web view's heartbeat, then records activity from "js_heartbeat".
  void record_js_pipe_heartbeat();

  // A diagnostic entry from the web view: counts as its heartbeat, then is written with the
  // category "js:" + `category`.
  void log_from_js(std::string_view level, std::string_view category, std::string_view message,
                   const std::optional<nlohmann::json>& data);

  // A playback-event line to write after the next reconnect record.
  void buffer_playback_line(std::string line);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  Instant now() const;

  const MonotonicNow now_;
  const std::function<std::string()> machine_id_;
  PoisonMutex<std::optional<Instant>> last_activity_;
  PoisonMutex<std::optional<Instant>> last_heartbeat_;
  PoisonMutex<std::vector<std::string>> playback_buffer_;
};

// The entry of the web view written with the category "js:" + `category`, without counting as
// a heartbeat: for a caller that holds no pipe record.
void write_js_entry(std::string_view level, std::string_view category, std::string_view message,
                    const std::optional<nlohmann::json>& data);

// Wraps the command handler: every invocation is recorded as activity of `liveness` (none when
// it is null) before it is passed on unchanged; the handler's result is returned as it is.
template <typename Handler>
auto with_pipe_liveness(EventPipeLiveness* liveness, Handler handler) {
  return [liveness, handler = std::move(handler)](auto&&... invocation) mutable {
    if (liveness) liveness->record_pipe_activity(kIpcInvokeSource);
    return handler(std::forward<decltype(invocation)>(invocation)...);
  };
}

}  // namespace corvane::diagnostic_log::event_pipe
